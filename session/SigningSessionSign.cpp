#include <memory>

#include "certificates/SigningProvider.h"
#include "platform/Log.h"
#include "session/ServiceReplies.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

// Ends a hash-by-hash run on every way out, a throwing provider included.
class SigningRun {
  public:
    SigningRun(SigningProvider& provider, size_t count) : provider_(provider) {
        provider_.beginSigning(static_cast<int>(count));
    }
    ~SigningRun() { provider_.endSigning(); }
    SigningRun(const SigningRun&) = delete;
    SigningRun& operator=(const SigningRun&) = delete;

  private:
    SigningProvider& provider_;
};

}  // namespace

bool SigningSession::signDocumentHashes(SigningProvider& provider,
                                        const std::function<bool()>& isCanceled,
                                        const std::function<void()>& progressStep) {
    std::string algorithm;
    std::vector<std::string> ids;
    std::vector<std::string> hashes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        algorithm = hashAlgorithm_;
        for (const auto& id : documentIds_) {
            auto it = documents_.find(id);
            if (it == documents_.end())
                continue;
            ids.push_back(id);
            hashes.push_back(it->second.unsignedHash);
        }
    }

    // Only digests of a known algorithm leave the session for a key: anything
    // else would have the provider sign bytes the service chose at will.
    bool signable = isServiceHashAlgorithm(algorithm);
    for (const auto& h : hashes)
        signable = signable && isSignableHash(h);
    if (!signable) {
        writeLog("refusing to sign: unknown hash algorithm or a missing or malformed hash");
        setStatus(Status::error());
        return false;
    }

    std::vector<std::string> signatures;
    int result = provider.signHashes(algorithm, hashes, signatures);
    if (result == -1) {
        signatures.clear();
        SigningRun run(provider, hashes.size());
        for (const auto& hash : hashes) {
            if (isCanceled && isCanceled())
                return false;
            std::string signature;
            if (provider.signHash(algorithm, hash, signature) != 0)
                return false;
            signatures.push_back(std::move(signature));
            if (progressStep)
                progressStep();
        }
    } else {
        for (size_t i = 0; i < signatures.size(); ++i) {
            if (progressStep)
                progressStep();
        }
        if (result != 0)
            return false;
        // Signatures pair with documents by position: with any other count
        // than one per hash, some would land on the wrong document.
        if (signatures.size() != hashes.size()) {
            writeLog("signing provider returned %zu signatures for %zu hashes", signatures.size(),
                     hashes.size());
            return false;
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < ids.size(); ++k) {
        auto it = documents_.find(ids[k]);
        if (it != documents_.end())
            it->second.signedHash = signatures[k];
    }
    return true;
}

}  // namespace qb
