/*
 * Hides secrets in text that is about to be logged.
 */
#include "remote/ARKSLogText.h"

namespace qb {

std::string arksMaskSecrets(std::string text, const std::vector<std::string>& secrets) {
    static const std::string mask = "********";
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        // The next search starts past the mask just written: with the secret "*", the "********"
        // that replaced it is not searched again, so the loop ends.
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + mask.size()))
            text.replace(at, secret.size(), mask);
    }
    return text;
}

}  // namespace qb
