// The ARKS provider: construction, log-in and the certificate choice.
#include "remote/SigningProviderARKS.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/Deployment.h"
#include "platform/InternetPassword.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Url.h"
#include "platform/Workers.h"
#include "remote/ARKSLogText.h"
#include "remote/RemoteCertificates.h"

namespace qb {

namespace {

std::string withFinalSlash(std::string url) {
    if (url.empty() || url.back() != '/')
        url += '/';
    return url;
}

}  // namespace

// The UNDEFINED case, and any value outside the enum, falls out of the switch to "UNDEFINED".
const char* wireText(SigningProviderARKSStatusCode code) {
    switch (code) {
        case SigningProviderARKSStatusCode::WAITING_FOR_APPROVAL:
            return "WAITING_FOR_APPROVAL";
        case SigningProviderARKSStatusCode::APPROVED:
            return "APPROVED";
        case SigningProviderARKSStatusCode::DENIED:
            return "DENIED";
        case SigningProviderARKSStatusCode::UNDEFINED:
            break;
    }
    return "UNDEFINED";
}

const char* wireText(SigningProviderARKSSecondFactor factor) {
    switch (factor) {
        case SigningProviderARKSSecondFactor::TapVouch:
            return "TapVouch";
        case SigningProviderARKSSecondFactor::PinCode:
            return "PinCode";
        case SigningProviderARKSSecondFactor::None:
            return "None";
        case SigningProviderARKSSecondFactor::UNDEFINED:
            break;
    }
    return "UNDEFINED";
}

// Only the three real cases are tried, so both the text "UNDEFINED" and any unknown text end at
// UNDEFINED.
SigningProviderARKSStatusCode statusCodeFromWire(const std::string& text) {
    for (auto code :
         {SigningProviderARKSStatusCode::WAITING_FOR_APPROVAL,
          SigningProviderARKSStatusCode::APPROVED, SigningProviderARKSStatusCode::DENIED}) {
        if (text == wireText(code))
            return code;
    }
    return SigningProviderARKSStatusCode::UNDEFINED;
}

// As with statusCodeFromWire, "pincode" in lower case matches nothing and reads as UNDEFINED.
SigningProviderARKSSecondFactor secondFactorFromWire(const std::string& text) {
    for (auto factor :
         {SigningProviderARKSSecondFactor::TapVouch, SigningProviderARKSSecondFactor::PinCode,
          SigningProviderARKSSecondFactor::None}) {
        if (text == wireText(factor))
            return factor;
    }
    return SigningProviderARKSSecondFactor::UNDEFINED;
}

SigningProviderARKS::SigningProviderARKS(std::shared_ptr<SheetParent> parent, std::string baseURL,
                                         std::string username, PasswordProvider passwordProvider,
                                         PinCodeProvider pinCodeProvider)
    : parent_(std::move(parent)),
      baseURL_(withFinalSlash(std::move(baseURL))),
      username_(std::move(username)),
      passwordProvider_(std::move(passwordProvider)),
      pinCodeProvider_(std::move(pinCodeProvider)) {}

// The password lives in this object's string, so it is wiped rather than just freed.
SigningProviderARKS::~SigningProviderARKS() {
    dropPassword();
}

void SigningProviderARKS::setCancelCheck(std::function<bool()> isCanceled) {
    isCanceled_ = std::move(isCanceled);
}

// login asks this before and after its prompts and its request.
bool SigningProviderARKS::canceled() const {
    if (isCanceled_ && isCanceled_())
        return true;
    // The program is ending: nobody waits for this provider any more.
    return workersStopping();
}

void SigningProviderARKS::dropPassword() {
    if (password_)
        esign::wipe(*password_);
    password_.reset();
}

std::string SigningProviderARKS::keychainServer(const std::string& baseURL) {
    auto url = Url::parse(baseURL);
    if (url && url->host && !url->host->empty())
        return *url->host;
    // Without a host name, the keyring entry is filed under the deployment's default host.
    return Deployment::current()->arksDefaultHost;
}

// Builds the Basic header from "username:password"; with no password it encodes "username:".
std::string SigningProviderARKS::authorization() const {
    std::string credentials = username_ + ":" + password_.value_or("");
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, plus a terminating NUL.
    // For "ab:cd" (5 bytes) that is 4*((5+2)/3)+1 = 9 bytes, of which it reports 8.
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
    esign::wipe(credentials);
    // Drops the NUL (and everything on a failed count), leaving exactly the base64 text.
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // One buffer of the final size: a grown one would leave the credentials behind.
    std::string text;
    // 6 is the length of "Basic ".
    text.reserve(6 + encoded.size());
    text.append("Basic ").append(encoded);
    esign::wipe(encoded);
    return text;
}

bool SigningProviderARKS::login() {
    // A cancelled log-in asks nothing more, sends nothing more, reports
    // nothing and keeps nothing.
    if (canceled())
        return false;
    // Cancel in the window also ends a wait for the keyring's unlock prompt.
    InternetPassword item(keychainServer(baseURL_), username_, [this] { return canceled(); });
    // A password from an earlier log-in is wiped before the keyring's copy replaces it.
    dropPassword();
    password_ = item.load();
    // Set only by the password dialog, so a password that came from the keyring is never stored
    // again.
    bool store = false;
    if (!password_) {
        if (canceled())
            return false;
        // With no provider and no stored password, the log-in ends quietly, as if cancelled.
        if (passwordProvider_)
            password_ = passwordProvider_(username_, store);
        if (!password_)
            return false;
    }
    if (canceled()) {
        dropPassword();
        return false;
    }

    std::string auth = authorization();
    auto response = httpGet(baseURL_ + "certificates", auth, isCanceled_);
    // The header holds the password in base64, so it is wiped as soon as the request returns.
    esign::wipe(auth);
    // A cancel seen after the reply discards both the reply and the password, with no alert.
    if (canceled()) {
        dropPassword();
        return false;
    }
    // No Response means no request went out because the URL was refused.
    if (!response) {
        MessageBox::show("Error!");
        return false;
    }
    if (response->httpStatusCode == 401) {
        // Whether or not it came from the Secret Service: the next log-in asks.
        item.remove();
        MessageBox::show("Wrong password!");
        return false;
    }
    if (response->httpStatusCode != 200) {
        MessageBox::show("Error!");
        return false;
    }

    // A list of texts under "pems", or the reply is of no use.
    const JsonValue* pems = response->json ? jsonMember(*response->json, "pems") : nullptr;
    // Every entry is checked before any is used, so one entry that is not text rejects the whole
    // list and no certificate is kept.
    bool usable = pems && pems->IsArray();
    for (size_t i = 0; usable && i < pems->Size(); ++i)
        usable = (*pems)[static_cast<rapidjson::SizeType>(i)].IsString();
    if (!usable) {
        writeLog("pems: no list of texts");
        MessageBox::show("Error!");
        return false;
    }
    // Certificates are appended to those already held.
    for (const auto& entry : pems->GetArray()) {
        // Armour and line breaks dropped, the rest strict base64 of one DER
        // certificate; anything else is skipped.
        if (auto certificate =
                Certificate::fromPem(std::string(entry.GetString(), entry.GetStringLength())))
            certificates_.push_back(std::move(*certificate));
    }
    // The password is stored only after the service accepted it and the list was read, and not
    // once a cancel has come.
    if (store && !canceled())
        item.store(*password_);
    return true;
}

// Matches against the list that login downloaded; before a log-in that list is empty and nothing
// is found.
int SigningProviderARKS::findCertificate(const std::string& certificate) {
    return findRemoteCertificate(certificates_, certificate, selectedCertificateInPEM_);
}

int SigningProviderARKS::selectCertificate(bool checkValidity, const std::vector<Filter>& filters,
                                           std::string& certificate) {
    return selectRemoteCertificate(certificates_, checkValidity, filters, certificate,
                                   selectedCertificateInPEM_);
}

// Nothing is prepared or released around a batch here.
void SigningProviderARKS::beginSigning(int) {}

void SigningProviderARKS::endSigning() {}

// Single hashes are refused; this provider signs only in batches, through signHashes.
int SigningProviderARKS::signHash(const std::string&, const std::string&, std::string&) {
    return NOT_SUPPORTED;
}

}  // namespace qb
