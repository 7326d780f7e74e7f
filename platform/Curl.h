#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qb {

// The one wrapper of libcurl: handles under scope guards, and every call's code
// turned into a result (or, for set-up calls that must not fail, an exception).

struct CurlError : std::runtime_error {
    explicit CurlError(const std::string& what) : std::runtime_error(what) {}
};

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

struct CurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlEasy {
  public:
    // Throws CurlError when no handle can be made. Its transfer ends at once
    // when stopped, even while a name is being resolved.
    CurlEasy();

    template <typename T>
    void set(CURLoption option, T value) {
        CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
        if (rc != CURLE_OK) {
            throw CurlError(std::string("curl_easy_setopt failed: ") + curl_easy_strerror(rc));
        }
    }

    // Header lines are kept for the handle's lifetime.
    void addHeader(const std::string& line);
    void applyHeaders();

    // Runs the transfer to its end. stop is asked at least every
    // kStopCheckIntervalMs, whatever the transfer's state: true ends it with
    // CURLE_ABORTED_BY_CALLBACK.
    CURLcode perform(const std::function<bool()>& stop);
    static constexpr int kStopCheckIntervalMs = 100;
    long responseCode() const;

    CURL* get() const { return handle_.get(); }

  private:
    struct EasyFree {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURL, EasyFree> handle_;
    std::unique_ptr<curl_slist, CurlListFree> headers_;
};

// A URL handle filled part by part. Nothing when curl refuses a part.
CurlUrlPtr makeCurlUrl();
bool setUrlPart(CURLU* url, CURLUPart part, const std::string& value);
// The part as curl holds it; nothing when absent.
std::optional<std::string> getUrlPart(CURLU* url, CURLUPart part);

// Initialises libcurl once for the process, with an allocator that wipes every
// block before it is released: libcurl copies header lines and request bodies
// (passwords, tokens) into buffers of its own.
void initCurl();

}  // namespace qb
