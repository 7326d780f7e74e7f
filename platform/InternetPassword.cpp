#include "platform/InternetPassword.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Log.h"
#include "platform/Wipe.h"
#include "platform/Workers.h"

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
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemsFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// One operation, shared by the caller and the thread that talks to the
// service: whichever lets go last frees it, so the thread may outlive the
// caller's wait. The thread only reads and writes what is here, and logs
// nothing: the caller logs, once.
struct Call {
    Call(std::string s, std::string a) : server(std::move(s)), account(std::move(a)) {}
    ~Call() { wipeText(secret); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The caller has stopped waiting: nothing more is changed.
    bool abandoned() {
        std::lock_guard<std::mutex> lock(mutex);
        return gaveUp;
    }

    const std::string server;
    const std::string account;
    // store: the password to add; load: the password found.
    std::string secret;

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool gaveUp = false;
    int status = InternetPassword::kStatusFailed;
    // What the caller reports when it stops waiting: locked once the thread
    // has asked the desktop to unlock.
    std::atomic<int> pending{InternetPassword::kStatusNotAvailable};
};

HashTablePtr attributesOf(const Call& call) {
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the texts; they outlive it.
    g_hash_table_insert(table.get(), const_cast<char*>("server"),
                        const_cast<char*>(call.server.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(call.account.c_str()));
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

int statusOf(GError* raw, int otherwise) {
    ErrorPtr error(raw);
    return error ? statusOf(error.get()) : otherwise;
}

bool callAnswersTrue(GDBusConnection* bus, const char* method, GVariant* arguments,
                     const GVariantType* replyType, GVariant** reply) {
    *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, arguments, replyType,
                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    return *reply != nullptr;
}

// Whether a Secret Service runs on the session bus or can be started there.
// Asked before each call: libsecret's own way of finding out that there is
// none is slower and leaks.
int serviceStatus() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return InternetPassword::kStatusNotAvailable;
    static const char* kName = "org.freedesktop.secrets";
    bool present = false;
    GVariant* reply = nullptr;
    if (callAnswersTrue(bus, "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                        &reply)) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned;
        g_variant_unref(reply);
    }
    if (!present &&
        callAnswersTrue(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), &reply)) {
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

// The service with a session for secrets, and every item of ours with this
// server and account that the service shows, locked ones included (first the
// unlocked). kStatusOK when at least one is there.
int search(Call& call, ServicePtr& service, ItemsPtr& items) {
    int status = serviceStatus();
    if (status != InternetPassword::kStatusOK)
        return status;
    HashTablePtr attributes = attributesOf(call);
    // Twice at most: the service that libsecret keeps may still name a keyring
    // that has since been restarted, and the first failure drops it.
    for (int attempt = 0;; ++attempt) {
        GError* error = nullptr;
        service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (!service)
            return statusOf(error, InternetPassword::kStatusFailed);
        items.reset(secret_service_search_sync(service.get(), passwordSchema(), attributes.get(),
                                               SECRET_SEARCH_ALL, nullptr, &error));
        if (!error)
            break;
        status = statusOf(error, InternetPassword::kStatusFailed);
        if (status != InternetPassword::kStatusNotAvailable || attempt > 0)
            return status;
    }
    return items ? InternetPassword::kStatusOK : InternetPassword::kStatusItemNotFound;
}

// Asks the desktop to unlock what is locked among objects (items or
// collections): this may show its prompt, and takes as long as the user does.
// Never cancelled: see the class. False when something stayed locked.
bool unlockLocked(Call& call, SecretService* service, GList* objects) {
    GList* locked = nullptr;
    guint count = 0;
    for (GList* l = objects; l; l = l->next) {
        bool isLocked = SECRET_IS_ITEM(l->data)
                            ? secret_item_get_locked(SECRET_ITEM(l->data))
                            : secret_collection_get_locked(SECRET_COLLECTION(l->data));
        if (isLocked) {
            locked = g_list_prepend(locked, l->data);
            ++count;
        }
    }
    if (!locked)
        return true;
    call.pending = InternetPassword::kStatusLocked;
    GError* error = nullptr;
    gint unlocked = secret_service_unlock_sync(service, locked, nullptr, nullptr, &error);
    g_clear_error(&error);
    g_list_free(locked);
    return unlocked >= 0 && static_cast<guint>(unlocked) >= count;
}

// The collection that ours go to, or empty where the service has none.
int defaultCollection(SecretService* service, CollectionPtr& collection) {
    GError* error = nullptr;
    collection.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &error));
    return statusOf(error, InternetPassword::kStatusOK);
}

// As search; but a locked collection hides its items, so when none is found
// while the collection that ours go to is locked, it is unlocked first (the
// prompt) and searched again. kStatusLocked when it stays locked. When none
// is found, collection is that one, unlocked, or empty where there is none.
int findItems(Call& call, ServicePtr& service, ItemsPtr& items, CollectionPtr& collection) {
    int status = search(call, service, items);
    if (status != InternetPassword::kStatusItemNotFound)
        return status;
    status = defaultCollection(service.get(), collection);
    if (status != InternetPassword::kStatusOK)
        return status;
    if (!collection || !secret_collection_get_locked(collection.get()))
        return InternetPassword::kStatusItemNotFound;
    GList only = {collection.get(), nullptr, nullptr};
    if (!unlockLocked(call, service.get(), &only))
        return InternetPassword::kStatusLocked;
    if (call.abandoned())
        return InternetPassword::kStatusLocked;
    return search(call, service, items);
}

void lookUp(Call& call) {
    ServicePtr service;
    ItemsPtr items;
    CollectionPtr collection;
    call.status = findItems(call, service, items, collection);
    if (call.status != InternetPassword::kStatusOK)
        return;
    // An unlocked item if there is one, else the first, unlocked now.
    SecretItem* item = SECRET_ITEM(items->data);
    GList only = {item, nullptr, nullptr};
    if (!unlockLocked(call, service.get(), &only)) {
        call.status = InternetPassword::kStatusLocked;
        return;
    }
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
        call.status = statusOf(error, InternetPassword::kStatusFailed);
        return;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        call.status = secret_item_get_locked(item) ? InternetPassword::kStatusLocked
                                                   : InternetPassword::kStatusFailed;
        return;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!bytes || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        call.status = InternetPassword::kStatusDecode;
        return;
    }
    call.secret.assign(bytes, length);
}

// Keeps the result of an asynchronous call for its finish.
void keepResult(GObject*, GAsyncResult* result, gpointer out) {
    *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(result));
}

// Makes the collection that ours go to, where the service has none yet. This
// shows the desktop's prompt for the new keyring's password and takes as long
// as the user does; never cancelled (see the class). The keyring that the
// user's answer makes stays, even for a caller who has stopped waiting.
int makeCollection(Call& call, SecretService* service, CollectionPtr& collection) {
    call.pending = InternetPassword::kStatusLocked;
    // Not secret_collection_create_sync: its prompt outlives that call's own
    // main context, and GLib then never frees what the prompt's signal
    // subscriptions hold. On a context of ours, drained once all that the
    // call made is dropped, everything is freed.
    ContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    GAsyncResult* result = nullptr;
    secret_collection_create(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                             SECRET_COLLECTION_CREATE_NONE, nullptr, keepResult, &result);
    while (!result)
        g_main_context_iteration(context.get(), TRUE);
    GError* error = nullptr;
    bool made = CollectionPtr(secret_collection_create_finish(result, &error)) != nullptr;
    g_object_unref(result);
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
    ErrorPtr failure(error);
    if (made) {
        // Asked afresh, for an object that outlives the context.
        int status = defaultCollection(service, collection);
        return status == InternetPassword::kStatusOK && !collection
                   ? InternetPassword::kStatusFailed
                   : status;
    }
    // A dismissed prompt makes no keyring, and libsecret then finds no
    // collection at "/": reported as a dismissed unlock is.
    if (failure && !g_error_matches(failure.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return statusOf(failure.get());
    return InternetPassword::kStatusLocked;
}

void add(Call& call) {
    ServicePtr service;
    ItemsPtr items;
    CollectionPtr collection;
    int found = findItems(call, service, items, collection);
    // The Secret Service would replace an item with the same attributes; ours
    // keeps the one already there, locked or not.
    if (found == InternetPassword::kStatusOK) {
        call.status = InternetPassword::kStatusDuplicateItem;
        return;
    }
    if (found != InternetPassword::kStatusItemNotFound) {
        call.status = found;
        return;
    }
    if (!collection) {
        call.status = makeCollection(call, service.get(), collection);
        if (call.status != InternetPassword::kStatusOK)
            return;
    }
    // The collection is there and unlocked: the add itself shows no prompt.
    // Nothing is added for a caller who stopped waiting while one showed.
    if (call.abandoned())
        return;
    HashTablePtr attributes = attributesOf(call);
    std::string label = "Quillbarrow: " + call.account + " at " + call.server;
    ValuePtr value(secret_value_new(call.secret.data(), static_cast<gssize>(call.secret.size()),
                                    "text/plain"));
    GError* error = nullptr;
    ItemPtr item(secret_item_create_sync(collection.get(), passwordSchema(), attributes.get(),
                                         label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                         nullptr, &error));
    call.status =
        item ? InternetPassword::kStatusOK : statusOf(error, InternetPassword::kStatusFailed);
}

void clear(Call& call) {
    ServicePtr service;
    ItemsPtr items;
    CollectionPtr collection;
    call.status = findItems(call, service, items, collection);
    if (call.status != InternetPassword::kStatusOK)
        return;
    if (!unlockLocked(call, service.get(), items.get())) {
        call.status = InternetPassword::kStatusLocked;
        return;
    }
    // Nothing is removed for a caller who stopped waiting while the prompt
    // showed.
    if (call.abandoned())
        return;
    for (GList* l = items.get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
            call.status = statusOf(error, InternetPassword::kStatusFailed);
            return;
        }
    }
}

// Runs work on a thread of its own and waits for it: until it ends, the
// time-out passes, stopWaiting answers true, or the program ends. The status
// of the call, or what was pending when the caller stopped waiting.
int run(const std::shared_ptr<Call>& call, void (*work)(Call&),
        const std::function<bool()>& stopWaiting) {
    try {
        std::thread([call, work] {
            try {
                work(*call);
            } catch (...) {
                call->status = InternetPassword::kStatusFailed;
            }
            std::lock_guard<std::mutex> lock(call->mutex);
            call->done = true;
            call->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return InternetPassword::kStatusFailed;
    }
    // Cancel and the program's end are looked at this often.
    constexpr auto kPoll = std::chrono::milliseconds(100);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs.load());
    std::unique_lock<std::mutex> lock(call->mutex);
    while (!call->done) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        call->cv.wait_until(lock, std::min(deadline, now + kPoll));
        if (call->done)
            break;
        lock.unlock();
        bool stop = (stopWaiting && stopWaiting()) || workersStopping();
        lock.lock();
        if (stop)
            break;
    }
    if (call->done)
        return call->status;
    call->gaveUp = true;
    return call->pending;
}

}  // namespace

InternetPassword::InternetPassword(std::string server, std::string account,
                                   std::function<bool()> stopWaiting)
    : strServer_(std::move(server)),
      strAccount_(std::move(account)),
      stopWaiting_(std::move(stopWaiting)) {}

void InternetPassword::store(const std::string& password) const {
    auto call = std::make_shared<Call>(strServer_, strAccount_);
    call->secret = password;
    int status = run(call, add, stopWaiting_);
    if (status != kStatusOK)
        writeLog("SecItemAdd failed; status: %d", status);
}

std::optional<std::string> InternetPassword::load() const {
    auto call = std::make_shared<Call>(strServer_, strAccount_);
    int status = run(call, lookUp, stopWaiting_);
    if (status != kStatusOK) {
        writeLog("SecItemCopyMatching failed; status: %d", status);
        return std::nullopt;
    }
    // The thread has ended: the text is the caller's alone now.
    return std::optional<std::string>(call->secret);
}

void InternetPassword::remove() const {
    auto call = std::make_shared<Call>(strServer_, strAccount_);
    int status = run(call, clear, stopWaiting_);
    if (status != kStatusOK)
        writeLog("SecItemDelete failed; status: %d", status);
}

void InternetPassword::setTimeout(std::chrono::milliseconds limit) {
    timeoutMs.store(limit.count());
}

}  // namespace qb
