#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>

namespace Ui {
class esignOTP;
}

namespace qb {

// Asks for a one-time password.
class esignOTP : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread. The one-time
    // password, or nothing when cancelled.
    static std::optional<std::string> showModal();

    explicit esignOTP(QWidget* parent = nullptr);
    ~esignOTP() override;

  private slots:
    void okPressed();
    void cancelPressed();

  private:
    std::unique_ptr<Ui::esignOTP> ui;
    std::string strOTP;
};

}  // namespace qb
