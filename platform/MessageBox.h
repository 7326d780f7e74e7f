#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qb {

// One alert. For a message, text is a key of the string table "Main" (the key
// is the English text, so an untranslated key shows itself); for an error it is
// the error's description, with the details as informative text.
struct Alert {
    std::string text;
    std::optional<std::string> informative;
    bool isError = false;
    // Shown right after the localised text, as it stands (a number of tries
    // left); the key ends with its own blank.
    std::string suffix;
};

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
    static void show(const std::string& messageKey, const std::string& suffix);
    static void showError(const std::string& description,
                          const std::optional<std::string>& detail = std::nullopt);
    static void show(const Alert& alert);
};

}  // namespace qb
