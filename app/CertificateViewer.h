#pragma once

#include <QDialog>

#include <memory>
#include <string>

namespace Ui {
class CertificateViewer;
}

namespace qb {

// A read-only view of one certificate: subject, issuer, serial number,
// validity, key usage and fingerprints. It stands in for the platform's
// certificate panel behind the choosers' show-certificate buttons.
class CertificateViewer : public QDialog {
    Q_OBJECT

  public:
    // On the GUI thread: shows the certificate modally over parent and returns
    // when it is closed. Text that is not one certificate in PEM shows nothing
    // and answers false.
    static bool showModal(const std::string& pem, QWidget* parent);

    explicit CertificateViewer(QWidget* parent = nullptr);
    ~CertificateViewer() override;

  private:
    bool load(const std::string& pem);

    std::unique_ptr<Ui::CertificateViewer> ui;
};

}  // namespace qb
