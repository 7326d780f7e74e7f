#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>

class QLineEdit;
class QPushButton;

namespace Ui {
class ViewControllerPreferences;
}

namespace qb {

// The preferences window: the base URL and user name of the QRKS and ARKS
// services, each group stored by its Apply button, and the switch that logs
// the signing service's reply bodies, stored at once. It reads and writes the
// user's preferences directly and keeps no other state. GUI thread only.
class ViewControllerPreferences : public QWidget {
    Q_OBJECT

  public:
    // Fills the controls from the preferences.
    explicit ViewControllerPreferences(QWidget* parent = nullptr);
    ~ViewControllerPreferences() override;

    // The one preferences window of the application, opened or brought forward.
    static ViewControllerPreferences* showPreferences();

    // The base URL shown while none is stored: https on the deployment's
    // service host, path "/" for QRKS and "/remotesign/" for ARKS; empty when
    // the deployment names no host.
    static QString defaultBaseURL(const std::string& prefix);

    // The Apply rules: an https URL with a host, or empty; a user name without
    // blanks or tabs (horizontal whitespace; line breaks are not in it).
    static bool isValidBaseURL(const QString& text);
    static bool isValidUsername(const QString& text);

    void loadSettings();

  private:
    void updateApplyButtons(QObject* field);
    void qrksApplyPressed();
    void arksApplyPressed();
    // Validates and stores one group; false, with the alert shown, when a
    // value is refused or cannot be stored.
    bool applySettings(const std::string& prefix, QLineEdit* baseURL, QLineEdit* username,
                       QPushButton* apply);
    void onLoggingHTTPResposes(bool on);

    std::unique_ptr<Ui::ViewControllerPreferences> ui_;
};

}  // namespace qb
