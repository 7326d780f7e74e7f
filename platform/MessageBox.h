#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>

namespace qb {

// How an alert looks: the platform's warning (its default), informational or
// critical alert.
enum class AlertStyle { Warning, Informational, Critical };

// One alert. For a message, text is a key of the string table "Main" (the key
// is the English text, so an untranslated key shows itself) and suffix follows
// the looked-up text unchanged; an empty text is not looked up. For an error,
// text is the error's description, shown as it is, with the details as
// informative text.
struct Alert {
    std::string text;
    std::optional<std::string> informative;
    bool isError = false;
    std::string suffix = {};
    AlertStyle style = AlertStyle::Warning;

    // The message as it reads without a translation.
    std::string untranslated() const { return text + suffix; }
};

// The alert that a status gets: its text and style by the code ("CANCEL",
// "ERROR", "OK", compared exactly), and the message, when there is one, after a
// line feed (or alone when there is no text before it).
Alert statusAlert(const std::string& code, const std::optional<std::string>& message);

// The one alert facility. The application supplies the presenter, which runs a
// modal alert; tests record. Every show runs the presenter on the main thread
// and returns when it has returned, whatever thread calls it. Never call it
// from a worker while the main thread waits for that worker.
class MessageBox {
  public:
    using Presenter = std::function<void(const Alert&)>;

    // Replaces the presenter; an empty one only logs the alert.
    static void setPresenter(Presenter presenter);

    static void show(const std::string& messageKey);
    // The key looked up, immediately followed by the suffix as it is (no blank
    // is added: the keys that take one end with a blank).
    static void show(const std::string& messageKey, const std::string& suffix);
    static void showError(const std::string& description,
                          const std::optional<std::string>& detail = std::nullopt);
    // A status: anything with a code text and an optional message text, such as
    // the session's Status.
    template <typename S>
    requires requires(const S& s) {
        { s.code } -> std::convertible_to<std::string>;
        { s.message } -> std::convertible_to<std::optional<std::string>>;
    }
    static void show(const S& status) { show(statusAlert(status.code, status.message)); }
    static void show(const Alert& alert);
};

}  // namespace qb
