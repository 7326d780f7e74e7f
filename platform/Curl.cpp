#include "platform/Curl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Wipe.h"

namespace qb {

namespace {

struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, malloc, wipingFree, wipingRealloc, strdup,
                                 calloc) != CURLE_OK) {
            throw CurlError("curl_global_init failed");
        }
    });
}

CurlEasy::CurlEasy() {
    initCurl();
    handle_.reset(curl_easy_init());
    if (!handle_)
        throw CurlError("curl_easy_init failed");
    // Ending a transfer would otherwise join the resolver's thread, so a name
    // server that never answers would hold Cancel and every time limit for the
    // length of its retries. The thread is left to finish and clean up alone.
    set(CURLOPT_QUICK_EXIT, 1L);
}

void CurlEasy::addHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (!grown)
        throw CurlError("curl_slist_append failed");
    headers_.release();
    headers_.reset(grown);
}

void CurlEasy::applyHeaders() {
    set(CURLOPT_HTTPHEADER, headers_.get());
}

CURLcode CurlEasy::perform(const std::function<bool()>& stop) {
    // A multi handle of its own, so the wait for the network can be cut into
    // short rounds with the stop check between them.
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi)
        throw CurlError("curl_multi_init failed");
    if (curl_multi_add_handle(multi.get(), handle_.get()) != CURLM_OK)
        throw CurlError("curl_multi_add_handle failed");
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), handle_.get()};
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK)
            throw CurlError(std::string("curl_multi_perform failed: ") + curl_multi_strerror(mc));
        if (running == 0)
            break;
        if (stop())
            return CURLE_ABORTED_BY_CALLBACK;
        mc = curl_multi_poll(multi.get(), nullptr, 0, kStopCheckIntervalMs, nullptr);
        if (mc != CURLM_OK)
            throw CurlError(std::string("curl_multi_poll failed: ") + curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle_.get())
            return message->data.result;
    }
    throw CurlError("the transfer ended without a result");
}

long CurlEasy::responseCode() const {
    long code = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

CurlUrlPtr makeCurlUrl() {
    return CurlUrlPtr(curl_url());
}

bool setUrlPart(CURLU* url, CURLUPart part, const std::string& value) {
    return curl_url_set(url, part, value.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> getUrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace qb
