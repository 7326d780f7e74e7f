// The ARKS provider's signing run: start, second factor, signatures.
#include <chrono>
#include <memory>

#include "esign/Encoding.h"
#include "esign/HashAlgorithm.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Sleep.h"
#include "platform/StringTable.h"
#include "remote/ARKSLogText.h"
#include "remote/SigningProviderARKS.h"

namespace qb {

namespace {

// Closes the approval sheet on every way out of the wait.
struct SheetCloser {
    Sheet* sheet;
    ~SheetCloser() {
        if (sheet)
            sheet->close();
    }
};

std::string listForLog(const std::vector<std::string>& texts) {
    std::string out = "(";
    for (size_t i = 0; i < texts.size(); ++i) {
        out += i ? ", \"" : "\"";
        out += texts[i];
        out += '"';
    }
    return out + ")";
}

}  // namespace

void SigningProviderARKS::logSignDuration(std::chrono::steady_clock::time_point start) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    writeLog("sign finished in %d ms", static_cast<int>(ms.count()));
}

// Clears the previous run's session, second factor, tap-vouch id and status first, so a reply
// missing from this run can never be read as approved from the last one. The run then starts the
// session, completes whichever second factor the service named, requires APPROVED and converts the
// signatures. It returns kRunFailed or SUCCESS, and signatures is replaced only on success.
int SigningProviderARKS::signHashes(const std::string& hashAlgorithm,
                                    const std::vector<std::string>& hashes,
                                    std::vector<std::string>& signatures) {
    sessionId_.clear();
    secondFactor_ = SigningProviderARKSSecondFactor::UNDEFINED;
    secureIdTapVouch_.reset();
    status_ = SigningProviderARKSStatusCode::UNDEFINED;
    // A PIN serves the one request that carries it, never a later run.
    pinCode_.clear();
    const auto start = std::chrono::steady_clock::now();
    // Each return goes through finish, so the duration is logged on every exit, failures included.
    auto finish = [&](int result) {
        logSignDuration(start);
        return result;
    };

    // An unknown algorithm name, or one with no ARKS type (empty arksType), fails before any
    // request is sent.
    const esign::HashAlgorithm* algorithm = esign::findHashAlgorithm(hashAlgorithm);
    if (!algorithm || algorithm->arksType.empty())
        return finish(kRunFailed);
    if (!signHashesStart(std::string(algorithm->arksType), hashes))
        return finish(kRunFailed);
    // approveWithTapVouch polls only while status_ is WAITING_FOR_APPROVAL, so this must be set
    // before the switch.
    status_ = SigningProviderARKSStatusCode::WAITING_FOR_APPROVAL;

    switch (secondFactor_) {
        case SigningProviderARKSSecondFactor::TapVouch:
            if (!approveWithTapVouch())
                return finish(kRunFailed);
            break;
        case SigningProviderARKSSecondFactor::PinCode: {
            // Checked before asking, so no PIN dialog opens once the window is cancelled.
            if (canceled())
                return finish(kRunFailed);
            std::optional<std::string> pin =
                pinCodeProvider_ ? pinCodeProvider_(username_) : std::nullopt;
            if (!pin)
                return finish(kRunFailed);
            // Cancelled while the dialog was up: the PIN is not sent.
            if (canceled()) {
                esign::wipe(*pin);
                return finish(kRunFailed);
            }
            // pinCode_ is only filled for this one status request and is cleared straight after,
            // whether or not the service answered.
            pinCode_.takeFrom(*pin);
            bool answered = signHashesStatus();
            pinCode_.clear();
            if (!answered)
                return finish(kRunFailed);
            // The service kept waiting and counts the tries left: the PIN was wrong.
            if (status_ != SigningProviderARKSStatusCode::APPROVED && pinRetryCount_) {
                MessageBox::show("Wrong PIN! Number of tries left: ",
                                 std::to_string(*pinRetryCount_));
                return finish(kRunFailed);
            }
            break;
        }
        // One status request decides: a reply that is still waiting fails the run at the APPROVED
        // check.
        case SigningProviderARKSSecondFactor::None:
            if (!signHashesStatus())
                return finish(kRunFailed);
            break;
        // Nothing more is sent; status_ is still WAITING_FOR_APPROVAL, so the check below fails
        // the run.
        case SigningProviderARKSSecondFactor::UNDEFINED:
            break;
    }

    if (status_ != SigningProviderARKSStatusCode::APPROVED)
        return finish(kRunFailed);
    // Converted into a local first, so a conversion that fails halfway leaves the caller's
    // signatures as they were.
    std::vector<std::string> converted;
    if (!convertSignatures(hashes, converted))
        return finish(kRunFailed);
    signatures = std::move(converted);
    return finish(SUCCESS);
}

// Needs the selected certificate and exactly one posted signature per hash, in the order of the
// hashes. When keyTypeOfCertificate gives 3, each base64 DER signature is decoded, turned into raw
// form by rawECDSASignature and encoded as base64 again; otherwise the texts pass through
// unchanged.
bool SigningProviderARKS::convertSignatures(const std::vector<std::string>& hashes,
                                            std::vector<std::string>& out) const {
    auto certificate = Certificate::fromPem(selectedCertificateInPEM_.value_or(""));
    if (!certificate)
        return false;
    // The driver posts one signature per hash: any other count loses or
    // misplaces a document's signature.
    if (signedHashes_.size() != hashes.size()) {
        writeLog("signedHashes: %zu signatures for %zu hashes", signedHashes_.size(),
                 hashes.size());
        return false;
    }
    const bool ec = keyTypeOfCertificate(certificate->pem()) == 3;
    for (size_t i = 0; i < signedHashes_.size(); ++i) {
        const std::string& text = signedHashes_[i];
        if (!ec) {
            // As the service sent it, line breaks included; but never empty.
            if (text.empty()) {
                writeLog("signedHashes: signature %zu is empty", i);
                return false;
            }
            out.push_back(text);
            continue;
        }
        std::unique_ptr<unsigned char[]> der;
        size_t length = 0;
        // An empty or undecodable text leaves length 0, so the conversion is skipped and the
        // signature fails below.
        esign::base64Decode(text, der, length);
        std::optional<std::vector<unsigned char>> raw;
        if (length > 0)
            raw = rawECDSASignature(std::vector<unsigned char>(der.get(), der.get() + length),
                                    certificate->pem());
        if (!raw) {
            writeLog("signedHashes: signature %zu is no ECDSA signature", i);
            return false;
        }
        out.push_back(esign::encodeBytes(raw->data(), raw->size(), esign::ENCODE_BASE64));
    }
    return true;
}

// Sleeps first, then checks the sheet's cancel button and the window, then polls. It returns true
// when the loop ends, either because the status changed or because kMaxApprovalPolls ran out; the
// caller's APPROVED check tells the two apart.
bool SigningProviderARKS::approveWithTapVouch() {
    std::unique_ptr<Sheet> sheet;
    if (parent_)
        sheet = parent_->beginApprovalSheet(secureIdTapVouch_.value_or(""));
    // Declared after the unique_ptr so it is destroyed first, closing the sheet while it still
    // exists.
    SheetCloser closer{sheet.get()};
    for (int polls = 0; status_ == SigningProviderARKSStatusCode::WAITING_FOR_APPROVAL &&
                        polls < kMaxApprovalPolls;
         ++polls) {
        sleepFor(kApprovalPollInterval);
        if (sheet && sheet->cancelPressed())
            return false;
        // Without a sheet too: the window's cancellation ends the wait.
        if (canceled())
            return false;
        if (!signHashesStatus())
            return false;
    }
    return true;
}

// Needs the password and a selected certificate. It sends one unsignedHashValue item per hash in
// the caller's order, which is the order convertSignatures relies on. Only a 200 reply with text
// sessionId and secondFactor is accepted; secureIdTapVouch is optional.
bool SigningProviderARKS::signHashesStart(const std::string& hashType,
                                          const std::vector<std::string>& hashes) {
    if (!password_ || !selectedCertificateInPEM_)
        return false;
    std::vector<FormItem> items;
    items.push_back({"certificate", *selectedCertificateInPEM_});
    items.push_back({"unsignedHashType", hashType});
    for (const std::string& hash : hashes)
        items.push_back({"unsignedHashValue", hash});
    items.push_back({"languageCode", localizedString("Main", "languageCode")});

    std::string auth = authorization();
    auto response = httpPostForm(baseURL_ + "ksp/signHashesStart", auth, items, isCanceled_);
    // Wiped right after the request, before any return can leave it behind.
    esign::wipe(auth);
    if (!response || response->httpStatusCode != 200)
        return false;
    const JsonValue* json = response->json.get();
    auto sessionId = json ? jsonText(*json, "sessionId") : std::nullopt;
    auto secondFactor = json ? jsonText(*json, "secondFactor") : std::nullopt;
    if (!sessionId || !secondFactor) {
        writeLog("signHashesStart: no text sessionId and secondFactor in the reply");
        return false;
    }
    // Set only after both fields are checked, so a partial reply leaves the values that signHashes
    // reset.
    sessionId_ = *sessionId;
    writeLog("sessionId: %s", excerptForLog(sessionId_).c_str());
    secondFactor_ = secondFactorFromWire(*secondFactor);
    writeLog("secondFactor: %s", wireText(secondFactor_));
    secureIdTapVouch_ = jsonText(*json, "secureIdTapVouch");
    writeLog("secureIdTapVouch: %s", excerptForLog(secureIdTapVouch_.value_or("")).c_str());
    return true;
}

// Returns true whenever the service answered with a text status, approved or not; the caller reads
// status_ for the outcome.
bool SigningProviderARKS::signHashesStatus() {
    if (!password_)
        return false;
    std::vector<FormItem> items;
    // Room for both at once: a grown list would leave a copy of the PIN behind.
    items.reserve(2);
    items.push_back({"sessionId", sessionId_});
    if (pinCode_.present()) {
        FormItem& pin = items.emplace_back();
        pin.name = "pinCode";
        pin.value.assign(pinCode_.data(), pinCode_.size());
        pin.secret = true;
    }

    std::string auth = authorization();
    auto response = httpPostForm(baseURL_ + "ksp/signHashesStatus", auth, items, isCanceled_);
    esign::wipe(auth);
    // The PIN copy is wiped whatever the request's outcome.
    for (FormItem& item : items) {
        if (item.secret)
            esign::wipe(item.value);
    }
    if (!response || response->httpStatusCode != 200)
        return false;
    const JsonValue* json = response->json.get();
    auto status = json ? jsonText(*json, "status") : std::nullopt;
    if (!status) {
        writeLog("signHashesStatus: no text status in the reply");
        return false;
    }
    auto code = statusCodeFromWire(*status);
    // APPROVED counts only with a list of texts; for example, ["a", 5] stops at the 5 and returns
    // false with status_ unchanged.
    if (code == SigningProviderARKSStatusCode::APPROVED) {
        const JsonValue* list = jsonMember(*json, "signedHashes");
        bool usable = list && list->IsArray();
        std::vector<std::string> texts;
        for (size_t i = 0; usable && i < list->Size(); ++i) {
            const auto& entry = (*list)[static_cast<rapidjson::SizeType>(i)];
            usable = entry.IsString();
            if (usable)
                texts.emplace_back(entry.GetString(), entry.GetStringLength());
        }
        if (!usable) {
            writeLog("signHashesStatus: no list of texts signedHashes in the reply");
            return false;
        }
        status_ = code;
        writeLog("status: %s", wireText(status_));
        signedHashes_ = std::move(texts);
        writeLog("signedHashes: %s", excerptForLog(listForLog(signedHashes_)).c_str());
        return true;
    }
    // Every non-approved reply sets or clears pinRetryCount_, so a count from an earlier reply
    // cannot trigger the wrong-PIN message.
    status_ = code;
    writeLog("status: %s", wireText(status_));
    const JsonValue* count = jsonMember(*json, "pinRetryCount");
    if (count && count->IsInt()) {
        pinRetryCount_ = count->GetInt();
        writeLog("pinRetryCount: %d", *pinRetryCount_);
    } else {
        pinRetryCount_.reset();
        writeLog("pinRetryCount: ");
    }
    return true;
}

}  // namespace qb
