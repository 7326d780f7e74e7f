#include "platform/InternetPassword.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Log.h"

namespace qb {

namespace {

// Every item of ours carries this schema; its attributes name the item.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {"org.quillbarrow.InternetPassword",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::atomic<long long> timeoutMs{30000};

// Owns one GLib reference or allocation.
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct CancellableUnref {
    void operator()(GCancellable* c) const { g_object_unref(c); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CancellablePtr = std::unique_ptr<GCancellable, CancellableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Cancels the call in progress when the Secret Service has not answered within
// the time-out: a bus without a service, a stuck daemon or an unlock prompt
// that no one can see must not hold the log-in or signing thread for ever.
class CallDeadline {
  public:
    CallDeadline() : cancellable_(g_cancellable_new()) {
        auto limit = std::chrono::milliseconds(timeoutMs.load());
        watcher_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
                g_cancellable_cancel(cancellable_.get());
        });
    }
    ~CallDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

  private:
    CancellablePtr cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

HashTablePtr attributesOf(const std::string& server, const std::string& account) {
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the texts; they outlive it.
    g_hash_table_insert(table.get(), const_cast<char*>("server"),
                        const_cast<char*>(server.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    return table;
}

int statusOf(const GError* error) {
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED:
                return InternetPassword::kStatusLocked;
            case SECRET_ERROR_NO_SUCH_OBJECT:
                return InternetPassword::kStatusItemNotFound;
            default:
                return InternetPassword::kStatusFailed;
        }
    }
    // No bus, no service on it, a closed connection, no answer in time. The
    // connection that libsecret keeps may belong to a keyring that has since
    // gone; drop it so the next call connects afresh.
    if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) {
        secret_service_disconnect();
        return InternetPassword::kStatusNotAvailable;
    }
    return InternetPassword::kStatusFailed;
}

bool callAnswersTrue(GDBusConnection* bus, const char* method, GVariant* arguments,
                     const GVariantType* replyType, GCancellable* cancellable, GVariant** reply) {
    *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, arguments, replyType,
                                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
    return *reply != nullptr;
}

// Whether a Secret Service runs on the session bus or can be started there.
// Asked before each call: libsecret's own way of finding out that there is
// none is slower and leaks.
int serviceStatus(GCancellable* cancellable) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
    if (!bus)
        return InternetPassword::kStatusNotAvailable;
    static const char* kName = "org.freedesktop.secrets";
    bool present = false;
    GVariant* reply = nullptr;
    if (callAnswersTrue(bus, "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                        cancellable, &reply)) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned;
        g_variant_unref(reply);
    }
    if (!present && callAnswersTrue(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                    cancellable, &reply)) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (!present && g_variant_iter_next(names, "&s", &name))
            present = std::strcmp(name, kName) == 0;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return present ? InternetPassword::kStatusOK : InternetPassword::kStatusNotAvailable;
}

// Looks the item up; its password in *password when one is stored.
int lookUp(const std::string& server, const std::string& account, std::string* password) {
    HashTablePtr attributes = attributesOf(server, account);
    GError* raw = nullptr;
    ValuePtr value;
    {
        CallDeadline deadline;
        int status = serviceStatus(deadline.cancellable());
        if (status != InternetPassword::kStatusOK)
            return status;
        value.reset(secret_password_lookupv_binary_sync(passwordSchema(), attributes.get(),
                                                        deadline.cancellable(), &raw));
    }
    ErrorPtr error(raw);
    if (error)
        return statusOf(error.get());
    if (!value)
        return InternetPassword::kStatusItemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!bytes || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
        return InternetPassword::kStatusDecode;
    if (password)
        password->assign(bytes, length);
    return InternetPassword::kStatusOK;
}

}  // namespace

InternetPassword::InternetPassword(std::string server, std::string account)
    : strServer_(std::move(server)), strAccount_(std::move(account)) {}

void InternetPassword::store(const std::string& password) const {
    // The Secret Service replaces an item with the same attributes; ours must
    // keep the one already there, so look first.
    std::string existing;
    int status = lookUp(strServer_, strAccount_, &existing);
    OPENSSL_cleanse(existing.data(), existing.size());
    if (status == kStatusOK) {
        writeLog("SecItemAdd failed; status: %d", kStatusDuplicateItem);
        return;
    }
    if (status != kStatusItemNotFound) {
        writeLog("SecItemAdd failed; status: %d", status);
        return;
    }

    HashTablePtr attributes = attributesOf(strServer_, strAccount_);
    std::string label = "Quillbarrow: " + strAccount_ + " at " + strServer_;
    GError* raw = nullptr;
    gboolean stored;
    {
        CallDeadline deadline;
        stored = secret_password_storev_sync(passwordSchema(), attributes.get(),
                                             SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             password.c_str(), deadline.cancellable(), &raw);
    }
    ErrorPtr error(raw);
    if (!stored)
        writeLog("SecItemAdd failed; status: %d", error ? statusOf(error.get()) : kStatusFailed);
}

std::optional<std::string> InternetPassword::load() const {
    std::string password;
    int status = lookUp(strServer_, strAccount_, &password);
    if (status != kStatusOK) {
        writeLog("SecItemCopyMatching failed; status: %d", status);
        return std::nullopt;
    }
    std::optional<std::string> result(password);
    OPENSSL_cleanse(password.data(), password.size());
    return result;
}

void InternetPassword::remove() const {
    HashTablePtr attributes = attributesOf(strServer_, strAccount_);
    GError* raw = nullptr;
    gboolean removed;
    {
        CallDeadline deadline;
        int status = serviceStatus(deadline.cancellable());
        if (status != kStatusOK) {
            writeLog("SecItemDelete failed; status: %d", status);
            return;
        }
        removed = secret_password_clearv_sync(passwordSchema(), attributes.get(),
                                              deadline.cancellable(), &raw);
    }
    ErrorPtr error(raw);
    if (error)
        writeLog("SecItemDelete failed; status: %d", statusOf(error.get()));
    else if (!removed)
        writeLog("SecItemDelete failed; status: %d", kStatusItemNotFound);
}

void InternetPassword::setTimeout(std::chrono::milliseconds limit) {
    timeoutMs.store(limit.count());
}

}  // namespace qb
