#pragma once

namespace qb {

// The window that runs a session, as the session's requests see it. The
// application's main window implements it; tests script it. Both operations
// may be called on a request's thread.
class SessionWindow {
  public:
    virtual ~SessionWindow() = default;

    // The end of the whitelist download: the window goes on with the session
    // data when the session's whiteList holds a host, and otherwise stops its
    // progress and shows "Failed to download the list of the allowed proxy
    // servers!".
    virtual void whiteListLoaded() = 0;
    virtual void stopProgress() = 0;
};

}  // namespace qb
