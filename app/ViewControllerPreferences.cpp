/*
 * The preferences window's logic: the constructor fills the fields from the stored preferences,
 * then listens for the user's edits, both Apply buttons and the logging box. An edit enables its
 * group's Apply button. Apply checks the URL and user name, stores both keys in one call and
 * disables the button again. The logging box is stored at each click and returns to the stored
 * value when the write fails. showPreferences keeps a single window alive through a guarded
 * pointer, so a closed window is built anew on the next call.
 */
#include "app/ViewControllerPreferences.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "platform/Deployment.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "platform/Url.h"
#include "ui_ViewControllerPreferences.h"

namespace qb {

namespace {

constexpr const char* kLoggingHTTPResponses = "logging.HTTPResponses";
// A value that could not be stored; the preferences keep what they held.
constexpr const char* kNotSaved = "Failed to save the settings!";

// A stored text that is missing or empty reads as nothing.
std::optional<std::string> storedText(const std::string& key) {
    auto value = preferences()->getString(key);
    // A stored empty string counts as missing, so loadSettings shows the deployment's default URL
    // instead of a blank field, as for an empty URL saved by Apply.
    if (value && value->empty())
        return std::nullopt;
    return value;
}

}  // namespace

ViewControllerPreferences::ViewControllerPreferences(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ViewControllerPreferences>()) {
    ui_->setupUi(this);
    loadSettings();
    // Only the user's edits count: filling the fields enables nothing.
    for (QLineEdit* field :
         {ui_->qrksBaseURL, ui_->qrksUsername, ui_->arksBaseURL, ui_->arksUsername}) {
        // The field is passed along so that updateApplyButtons can tell which group it belongs to.
        connect(field, &QLineEdit::textEdited, this, [this, field] { updateApplyButtons(field); });
    }
    connect(ui_->qrksApply, &QPushButton::clicked, this, [this] { qrksApplyPressed(); });
    connect(ui_->arksApply, &QPushButton::clicked, this, [this] { arksApplyPressed(); });
    connect(ui_->loggingHTTPResponses, &QCheckBox::clicked, this,
            [this](bool on) { onLoggingHTTPResposes(on); });
}

ViewControllerPreferences::~ViewControllerPreferences() = default;

ViewControllerPreferences* ViewControllerPreferences::showPreferences() {
    // The QPointer turns null once the window is deleted (WA_DeleteOnClose), so the next call
    // builds a fresh window whose constructor re-reads the stored values.
    static QPointer<ViewControllerPreferences> window;
    if (!window) {
        window = new ViewControllerPreferences();
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QString ViewControllerPreferences::defaultBaseURL(const std::string& prefix) {
    auto deployment = Deployment::current();
    // Any prefix other than "ARKS" gets the QRKS host.
    const std::string& host =
        prefix == "ARKS" ? deployment->arksDefaultHost : deployment->qrksDefaultHost;
    if (host.empty())
        return QString();
    return QString::fromStdString("https://" + host + (prefix == "ARKS" ? "/remotesign/" : "/"));
}

bool ViewControllerPreferences::isValidBaseURL(const QString& text) {
    // An empty URL passes; once stored, it reads as nothing, and the default is shown again.
    if (text.isEmpty())
        return true;
    auto url = Url::parse(text.toStdString());
    return url && url->scheme == "https" && url->host && !url->host->empty();
}

bool ViewControllerPreferences::isValidUsername(const QString& text) {
    for (QChar c : text) {
        // An empty name has no characters to refuse, so it passes.
        if (c == QLatin1Char('\t') || c.category() == QChar::Separator_Space)
            return false;
    }
    return true;
}

void ViewControllerPreferences::loadSettings() {
    ui_->loggingHTTPResponses->setChecked(preferences()->boolValue(kLoggingHTTPResponses));
    auto fill = [](const std::string& prefix, QLineEdit* baseURL, QLineEdit* username) {
        auto url = storedText(prefix + ".baseURL");
        baseURL->setText(url ? QString::fromStdString(*url) : defaultBaseURL(prefix));
        username->setText(QString::fromStdString(storedText(prefix + ".username").value_or("")));
    };
    fill("QRKS", ui_->qrksBaseURL, ui_->qrksUsername);
    fill("ARKS", ui_->arksBaseURL, ui_->arksUsername);
}

void ViewControllerPreferences::updateApplyButtons(QObject* field) {
    const QString id = field->objectName();
    // Groups are matched by the fields' object names, so each field needs a distinct name in the
    // form.
    if (id == ui_->qrksBaseURL->objectName() || id == ui_->qrksUsername->objectName())
        ui_->qrksApply->setEnabled(true);
    if (id == ui_->arksBaseURL->objectName() || id == ui_->arksUsername->objectName())
        ui_->arksApply->setEnabled(true);
}

void ViewControllerPreferences::qrksApplyPressed() {
    applySettings("QRKS", ui_->qrksBaseURL, ui_->qrksUsername, ui_->qrksApply);
}

void ViewControllerPreferences::arksApplyPressed() {
    applySettings("ARKS", ui_->arksBaseURL, ui_->arksUsername, ui_->arksApply);
}

bool ViewControllerPreferences::applySettings(const std::string& prefix, QLineEdit* baseURL,
                                              QLineEdit* username, QPushButton* apply) {
    const QString url = baseURL->text();
    if (!isValidBaseURL(url)) {
        MessageBox::show("Wrong URL!");
        return false;
    }
    const QString user = username->text();
    if (!isValidUsername(user)) {
        MessageBox::show("Wrong username!");
        return false;
    }
    // Both keys go in one call; on failure the alert shows and Apply stays enabled, so the user
    // can try again.
    if (!preferences()->setStrings({{prefix + ".baseURL", url.toStdString()},
                                    {prefix + ".username", user.toStdString()}})) {
        MessageBox::show(kNotSaved);
        return false;
    }
    // Disabled only after a successful store; the next edit in either field enables it again.
    apply->setEnabled(false);
    return true;
}

void ViewControllerPreferences::onLoggingHTTPResposes(bool on) {
    if (!preferences()->setBool(kLoggingHTTPResponses, on)) {
        MessageBox::show(kNotSaved);
        // The box is reset to whatever the preferences still hold, so it never shows a value that
        // was not stored.
        ui_->loggingHTTPResponses->setChecked(preferences()->boolValue(kLoggingHTTPResponses));
    }
}

}  // namespace qb
