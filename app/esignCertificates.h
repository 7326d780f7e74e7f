#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class esignCertificates;
}

namespace qb {

// Lets the user choose one certificate among PEM texts, each row showing the
// subject's and the issuer's common names, in the order given.
class esignCertificates : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread. The chosen PEM
    // text exactly as it was passed in, or nothing when cancelled. It is also
    // the native core's certificate chooser.
    static std::optional<std::string> showModal(const std::vector<std::string>& certificatesInPEM);

    explicit esignCertificates(std::vector<std::string> certificatesInPEM,
                               QWidget* parent = nullptr);
    ~esignCertificates() override;

  private slots:
    void okPressed();
    void cancelPressed();
    void showCertificatePressed();

  private:
    std::vector<std::string> certificatesInPEM;
    std::string certificateInPEM;
    std::unique_ptr<Ui::esignCertificates> ui;
};

}  // namespace qb
