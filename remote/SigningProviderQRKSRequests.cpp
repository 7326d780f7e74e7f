// The requests to the QRKS service and its mobile-approval connector.
#include <algorithm>
#include <limits>
#include <memory>

#include "esign/Encoding.h"
#include "esign/SecretText.h"
#include "platform/InternetPassword.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "remote/SigningProviderQRKS.h"

namespace qb {

namespace {

// An authorization header that is wiped when it goes.
class Authorization {
  public:
    // Takes the header by value and moves it in. Each guard in this file sits in its own block
    // around one request, so the header is wiped as soon as that request returns.
    explicit Authorization(std::string header) : value_(std::move(header)) {}
    ~Authorization() {
        if (value_)
            esign::wipe(*value_);
    }
    // Copying is deleted so the header is wiped by exactly one guard, and no unwiped copy can come
    // from copying the guard.
    Authorization(const Authorization&) = delete;
    Authorization& operator=(const Authorization&) = delete;

    // Returned as an optional so it can be passed straight to getJSON and postJSON as their
    // authorization argument.
    const std::optional<std::string>& value() const { return value_; }

  private:
    std::optional<std::string> value_;
};

// A member for which jsonText yields nothing becomes an empty string, so callers never fail on it.
// For example, a configuration without "otpURL" leaves otpURL_ empty.
std::string textOrEmpty(const JsonValue& json, const char* key) {
    return jsonText(json, key).value_or(std::string());
}

// Each text is copied into the document's allocator in the caller's order. The order matters
// because the service's signatures are paired with the hashes by position.
JsonValue stringArray(const std::vector<std::string>& texts, JsonAllocator& allocator) {
    JsonValue array(rapidjson::kArrayType);
    for (const auto& text : texts)
        array.PushBack(jsonString(text, allocator), allocator);
    return array;
}

// The certificate's base64 on one line: the armour lines and line ends gone.
std::string strippedCertificate(std::string pem) {
    // The inner loop removes every occurrence of each armour line, not just the first. For
    // example, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" comes out as
    // "MIIB".
    for (const char* armour : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
        for (auto at = pem.find(armour); at != std::string::npos; at = pem.find(armour))
            pem.erase(at, std::char_traits<char>::length(armour));
    }
    // Only CR and LF are removed; spaces or tabs inside the PEM would stay in the result.
    pem.erase(std::remove_if(pem.begin(), pem.end(), [](char c) { return c == '\r' || c == '\n'; }),
              pem.end());
    return pem;
}

// A JSON string that refers to the caller's text instead of copying it, so no
// copy of a secret stays in the document's memory.
JsonValue secretString(const std::string& text) {
    // The value points into the caller's string, so that string must outlive every use of the JSON
    // document. setOTP and setKeyPassword keep the body local and send it before they return.
    return JsonValue(rapidjson::StringRef(text.data(), text.size()));
}

// False when there is no response, no parsed body, or a top-level value that is not an object,
// such as an array.
bool isJsonObject(const std::optional<SigningProviderQRKS::Response>& response) {
    return response && response->json && response->json->IsObject();
}

}  // namespace

// Fetches config.json under baseURL_ without any authorization and keeps the service's endpoint
// URLs and polling interval. Later requests join their paths onto these URLs.
bool SigningProviderQRKS::loadConfig() {
    // A cancelled log-in sends nothing more and reports nothing.
    if (canceled(nullptr))
        return false;
    auto response = getJSON(joinQRKSURL(baseURL_, "api/v1/config.json"), std::nullopt);
    if (canceled(nullptr))
        return false;
    // A 200 without a JSON object is no configuration either.
    if (!response || response->httpStatusCode != 200 || !isJsonObject(response)) {
        // Shown only for a log-in that was not cancelled, since both cancel checks come first.
        MessageBox::show("Error!");
        return false;
    }
    const JsonValue& json = *response->json;
    // Each URL replaces whatever an earlier load stored. A missing member empties it rather than
    // keeping the old value.
    startURL_ = textOrEmpty(json, "startURL");
    statusURL_ = textOrEmpty(json, "statusURL");
    otpURL_ = textOrEmpty(json, "otpURL");
    keypasswordURL_ = textOrEmpty(json, "keypasswordURL");
    startTapVouchConnectorURL_ = textOrEmpty(json, "startTapVouchConnectorURL");
    statusTapVouchConnectorURL_ = textOrEmpty(json, "statusTapVouchConnectorURL");

    // Milliseconds in the file. An interval outside the bounds would poll the
    // service without a pause, or keep the signing thread asleep for hours.
    const JsonValue* interval = jsonMember(json, "pollingTimeInterval");
    // A missing or non-integer interval leaves pollingTimeInterval_ as it was. A value outside the
    // bounds is clamped, so an interval of 0 ms becomes kMinPollingInterval.
    if (interval && interval->IsInt64()) {
        const long long asked = interval->GetInt64();
        const long long bounded =
            std::clamp<long long>(asked, kMinPollingInterval.count(), kMaxPollingInterval.count());
        if (bounded != asked)
            writeLog("polling interval of %lld ms taken as %lld ms", asked, bounded);
        pollingTimeInterval_ = std::chrono::milliseconds(bounded);
    }
    return true;
}

// Wiping before reset clears the bytes; reset alone would only release the memory with the
// password still in it.
void SigningProviderQRKS::dropPassword() {
    if (password_)
        esign::wipe(*password_);
    password_.reset();
}

// Gets the log-in password from the keyring or, failing that, from the dialog, then asks the
// service for the user's certificates with Basic authorization. A 401 reply drops the password
// from the keyring and from memory.
bool SigningProviderQRKS::getCertificates() {
    if (canceled(nullptr))
        return false;
    // Cancel in the window also ends a wait for the keyring's unlock prompt.
    InternetPassword item(keychainServer(), username_, [this] { return canceled(nullptr); });
    bool fromDialog = false;
    bool store = false;
    // A password from an earlier log-in is wiped here rather than just overwritten by the load.
    dropPassword();
    password_ = item.load();
    if (!password_) {
        // The Secret Service may have taken its time: no dialog after Cancel.
        if (canceled(nullptr))
            return false;
        // The provider sets store to the user's choice of whether to save the typed password.
        password_ = passwordProvider_ ? passwordProvider_(username_, store) : std::nullopt;
        if (!password_)
            return false;
        // Only a typed password can be written to the keyring later; one loaded from the keyring
        // is not stored again.
        fromDialog = true;
    }
    // Cancelled while the dialog was up: what was typed goes nowhere.
    if (canceled(nullptr)) {
        dropPassword();
        return false;
    }

    std::optional<Response> response;
    {
        Authorization basic(basicAuthorization());
        response = getJSON(joinQRKSURL(startURL_, "api/v1/getCertificates"), basic.value());
    }
    // Cancelled during the request: nothing is reported or kept.
    if (canceled(nullptr)) {
        dropPassword();
        return false;
    }
    if (!response) {
        MessageBox::show("Error!");
        return false;
    }
    // The stored entry is removed so the next log-in asks the user again instead of resending the
    // rejected password.
    if (response->httpStatusCode == 401) {
        item.remove();
        dropPassword();
        MessageBox::show("Wrong password!");
        return false;
    }
    const JsonValue* list =
        isJsonObject(response) ? jsonMember(*response->json, "certificates") : nullptr;
    if (response->httpStatusCode != 200 || !list || !list->IsArray()) {
        MessageBox::show("Error!");
        return false;
    }
    // Entries whose DER does not decode or parse are skipped without a message. certificates_ is
    // only appended to here, never cleared.
    for (const auto& entry : list->GetArray()) {
        const std::string der64 = textOrEmpty(entry, "base64EncodedDER");
        std::unique_ptr<unsigned char[]> der;
        size_t length = 0;
        esign::base64Decode(der64, der, length);
        // A length of 0 covers both an empty text and base64 that did not decode, and fromDer is
        // not called for either.
        auto certificate = length ? Certificate::fromDer(der.get(), length) : std::nullopt;
        if (certificate)
            certificates_.push_back(std::move(*certificate));
    }
    // Stored only after a 200 reply with a certificate list, so a password the service rejected
    // never reaches the keyring.
    if (fromDialog && store && !canceled(nullptr))
        item.store(*password_);
    return true;
}

// errordata_ is reset first so that data from an earlier error is never reported with the new
// code. errormessage_ is replaced even when the reply has none.
void SigningProviderQRKS::parseError(const JsonValue& json) {
    errorcode_ = readErrorCode(json, "errorcode");
    errordata_.reset();
    // Only data within the nesting bound is kept.
    if (const JsonValue* data = jsonMember(json, "errordata"); data && data->IsObject()) {
        auto copy = std::make_shared<JsonDocument>();
        // If the copy fails, for example because the data is nested beyond the bound, errordata_
        // stays empty. Callers then show their plain message instead of Authorizathor's report.
        if (copyJson(*data, *copy))
            errordata_ = std::move(copy);
    }
    errormessage_ = jsonText(json, "errormessage");
}

// Always returns false, so it can close an expression such as status == 200 || failed(response)
// and record the error details on the way.
bool SigningProviderQRKS::failed(const std::optional<Response>& response) {
    if (isJsonObject(response))
        parseError(*response->json);
    return false;
}

// Null when there is no response, when the status is not 200 (the error is recorded first), or
// when the body is not an object. The pointer refers into response, so it is only valid while
// response lives.
const JsonValue* SigningProviderQRKS::replyObject(const std::optional<Response>& response) {
    if (!response)
        return nullptr;
    if (response->httpStatusCode != 200) {
        failed(response);
        return nullptr;
    }
    return isJsonObject(response) ? &*response->json : nullptr;
}

bool SigningProviderQRKS::startSign(const std::vector<std::string>& unsignedhashes,
                                    std::string& retryAfter) {
    // Both are set by the log-in and the certificate choice; without them nothing is sent.
    if (!password_ || !selectedCertificateInPEM_)
        return false;
    JsonDocument body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    body.AddMember("certificate", jsonString(strippedCertificate(*selectedCertificateInPEM_), a),
                   a);
    body.AddMember("unsignedhashes", stringArray(unsignedhashes, a), a);
    // Tells the service whether to put the hashes into the connector's token.
    // startTapVouchConnector sends the hashes itself only when this is false.
    body.AddMember("addUnsignedHashesToTapVouchConnectorJWT",
                   addUnsignedHashesToTapVouchConnectorJWT_, a);

    std::optional<Response> response;
    {
        Authorization basic(basicAuthorization());
        response = postJSON(joinQRKSURL(startURL_, "api/v1/startSign"), basic.value(), body);
    }
    if (!response)
        return false;
    // Handled before replyObject so a rate limit is not recorded as a service error. Without a
    // Retry-After header, retryAfter stays as the caller passed it.
    if (response->httpStatusCode == 429) {
        if (response->retryAfterHeaderValue)
            retryAfter = *response->retryAfterHeaderValue;
        return false;
    }
    const JsonValue* reply = replyObject(response);
    if (!reply)
        return false;
    const JsonValue& json = *reply;
    // The bearer token for statusSign, setOTP and setKeyPassword.
    jwtToRemoteSignService_ = textOrEmpty(json, "JWT_TO_REMOTE_SIGN_SERVICE");
    // Kept as optional: its absence makes startTapVouchConnector refuse to start.
    jwtToTapVouchConnector_ = jsonText(json, "JWT_TO_TAPVOUCH_CONNECTOR");
    otpGenerator_ = readOTPGenerator(json, "OTPGenerator");
    return true;
}

// Returns true for any 200 object, including one whose status is ERROR; callers judge status_
// themselves.
bool SigningProviderQRKS::statusSign() {
    std::optional<Response> response;
    {
        Authorization bearer("Bearer " + jwtToRemoteSignService_);
        response = getJSON(joinQRKSURL(statusURL_, "api/v1/statusSign"), bearer.value());
    }
    const JsonValue* reply = replyObject(response);
    if (!reply)
        return false;
    const JsonValue& json = *reply;
    status_ = readStatusCode(json, "status");
    if (status_ == SigningProviderQRKSStatusCode::OK) {
        // The list is rebuilt from every OK reply. It counts as readable only when signedhashes is
        // an array of strings alone: ["a", 5] gives false and an empty list, while [] is readable
        // with zero entries.
        signedhashes_.clear();
        signedhashesReadable_ = false;
        const JsonValue* list = jsonMember(json, "signedhashes");
        if (list && list->IsArray()) {
            signedhashesReadable_ = true;
            for (const auto& element : list->GetArray()) {
                if (!element.IsString()) {
                    signedhashesReadable_ = false;
                    break;
                }
                // The length is passed so a string with embedded NUL bytes is kept whole.
                signedhashes_.emplace_back(element.GetString(), element.GetStringLength());
            }
        }
        if (!signedhashesReadable_)
            signedhashes_.clear();
    } else if (status_ == SigningProviderQRKSStatusCode::ERROR) {
        parseError(json);
    }
    return true;
}

bool SigningProviderQRKS::setOTP(const std::optional<std::string>& otp,
                                 const std::optional<std::string>& evidence) {
    JsonDocument body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    if (otp)
        body.AddMember("otp", secretString(*otp), a);
    if (evidence)
        body.AddMember("evidence", secretString(*evidence), a);
    std::optional<Response> response;
    {
        Authorization bearer("Bearer " + jwtToRemoteSignService_);
        response = postJSON(joinQRKSURL(otpURL_, "api/v1/setOTP"), bearer.value(), body);
    }
    if (!response)
        return false;
    // A non-200 reply has its error details recorded and yields false.
    return response->httpStatusCode == 200 || failed(response);
}

bool SigningProviderQRKS::setKeyPassword(const std::string& keypassword,
                                         const std::optional<std::string>& salt,
                                         const std::vector<std::string>& unsignedhashes) {
    JsonDocument body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    // The key password is referenced, not copied; the salt is not a secret and is copied. The salt
    // is omitted when the run had no connector approval.
    body.AddMember("keypassword", secretString(keypassword), a);
    if (salt)
        body.AddMember("salt", jsonString(*salt, a), a);
    body.AddMember("unsignedhashes", stringArray(unsignedhashes, a), a);
    std::optional<Response> response;
    {
        Authorization bearer("Bearer " + jwtToRemoteSignService_);
        response =
            postJSON(joinQRKSURL(keypasswordURL_, "api/v1/setKeyPassword"), bearer.value(), body);
    }
    if (!response)
        return false;
    return response->httpStatusCode == 200 || failed(response);
}

bool SigningProviderQRKS::startTapVouchConnector(const std::string& salt,
                                                 const std::vector<std::string>& unsignedhashes) {
    // Without the service's token for the connector there is nothing to
    // authorise the start with.
    if (!jwtToTapVouchConnector_) {
        writeLog("no token for the approval connector");
        return false;
    }
    JsonDocument body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    body.AddMember("salt", jsonString(salt, a), a);
    // Sent here only when the service was not asked to put the hashes into the connector's token.
    if (!addUnsignedHashesToTapVouchConnectorJWT_)
        body.AddMember("unsignedhashes", stringArray(unsignedhashes, a), a);
    std::optional<Response> response;
    {
        Authorization bearer("Bearer " + *jwtToTapVouchConnector_);
        response = postJSON(joinQRKSURL(startTapVouchConnectorURL_, "api/v1/startSign"),
                            bearer.value(), body);
    }
    const JsonValue* reply = replyObject(response);
    if (!reply)
        return false;
    // The previous connector token is wiped before it is replaced. A reply without "JWT" leaves it
    // empty.
    esign::wipe(jwtFromTapVouchConnector_);
    jwtFromTapVouchConnector_ = textOrEmpty(*reply, "JWT");
    return true;
}

bool SigningProviderQRKS::checkTapVouchConnectorStatus(std::string& evidence) {
    std::optional<Response> response;
    {
        Authorization bearer("Bearer " + jwtFromTapVouchConnector_);
        response =
            getJSON(joinQRKSURL(statusTapVouchConnectorURL_, "api/v1/statusSign"), bearer.value());
    }
    const JsonValue* reply = replyObject(response);
    if (!reply)
        return false;
    const JsonValue& json = *reply;
    statusTapVouchConnector_ = readConnectorStatus(json, "status");
    // Only APPROVED sets evidence; any other status leaves it untouched. DENIED still returns true
    // after its message, so the caller decides how to end the wait.
    switch (statusTapVouchConnector_) {
        case SigningProviderQRKSTapVouchConnetorStatusCode::APPROVED:
            evidence = textOrEmpty(json, "evidence");
            break;
        case SigningProviderQRKSTapVouchConnetorStatusCode::DENIED:
            MessageBox::show("Signature creation denied by the user!");
            break;
        default:
            break;
    }
    return true;
}

}  // namespace qb
