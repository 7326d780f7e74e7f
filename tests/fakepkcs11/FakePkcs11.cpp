// A small PKCS#11 module for tests. It reads its configuration from the file
// named by FAKEPKCS11_CONFIG each time a caller asks for its function list, one
// "key=value" a line:
//   journal=PATH           append one line per call received
//   initialize=HEX         return value of C_Initialize (also finalize=, getinfo=)
//   manufacturer=TEXT      library manufacturerID (description= for the description)
//   token.label=TEXT       token label (token.flags=HEX for its flags)
//   pin=TEXT               the user PIN (default 1234)
//   locking=cant           C_Initialize answers CKR_CANT_LOCK to CKF_OS_LOCKING_OK
//   calldelay=MICROSECONDS time each call spends inside the module
// The journal names C_Initialize's arguments ("C_Initialize oslocking" for
// CKF_OS_LOCKING_OK without mutex functions) and writes "overlapping calls" when
// a call comes in while another is still inside: the module is not thread-safe.
//   login.user=HEX         forced return value of C_Login(CKU_USER) (login.context= likewise)
//   object=KIND;key=value;...   KIND certificate, private or public; keys: id=HEX or
//                          id=unreadable, label=TEXT, cert=PEM PATH (the certificate
//                          whose value or key the object carries), ecpoint=bare,
//                          always=0|1|N|unreadable (CKA_ALWAYS_AUTHENTICATE),
//                          key=PEM PATH (the private key that C_Sign signs with),
//                          several=HEX (a call for several attributes at once is
//                          answered HEX with none of them filled, as by modules that
//                          give up at the first attribute they keep to themselves),
//                          several.unwritten=1 (that answer leaves the template as it
//                          was, its lengths too), several.values=1 (only a call that
//                          carries value buffers gets that answer)
// The objects are read anew at every C_OpenSession: a test may change the token's
// keys between documents, as another tool writing to the token does.
// C_Sign signs as a token does: CKM_RSA_PKCS over the bytes it was given,
// CKM_ECDSA r followed by s; the journal names the length it was given.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Frees an EVP_PKEY through a shared_ptr, so a key read once stays alive while any copy of its
// Object still points to it, including copies made when C_OpenSession rereads the objects.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One token object parsed from an "object=" line; its handle is its index in Config::objects plus
// one.
struct Object {
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    // The key a private-key object signs with.
    std::shared_ptr<EVP_PKEY> signingKey;
    // Attributes that can be read; an attribute mapped to nothing cannot be.
    std::map<CK_ATTRIBUTE_TYPE, std::optional<Bytes>> attributes;
    // When set, a C_GetAttributeValue call for more than one attribute returns this code instead
    // of the values.
    std::optional<CK_RV> several;
    // With this set, that answer leaves every ulValueLen as the caller wrote it instead of marking
    // it unavailable.
    bool severalUnwritten = false;
    // With this set, the "several" answer is given only when at least one template entry carries a
    // value buffer; length queries are answered normally.
    bool severalOnValues = false;
};

// Defaults hold for any key the file leaves out; a key given twice takes its last value, except
// "object", whose lines accumulate in order.
struct Config {
    std::string journal;
    CK_RV initialize = CKR_OK;
    CK_RV finalize = CKR_OK;
    CK_RV getInfo = CKR_OK;
    std::string manufacturer = "Fake PKCS#11 maker";
    std::string description = "Fake PKCS#11 module";
    std::string tokenLabel = "Fake token";
    // By default the token says it is initialised, has a user PIN and needs a login.
    CK_FLAGS tokenFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    std::string pin = "1234";
    // When set, C_Login for CKU_USER returns this code without checking the PIN or changing the
    // login state.
    std::optional<CK_RV> loginUser;
    std::optional<CK_RV> loginContext;
    std::vector<Object> objects;
    bool cantLock = false;
    unsigned callDelay = 0;
};

// The module's whole state, shared by every caller and every session in the process; loadConfig
// replaces it as a whole.
struct State {
    Config config;
    bool initialized = false;
    // Module-wide rather than per session: one C_Login(CKU_USER) logs in every session, and one
    // C_Logout logs all of them out.
    bool loggedIn = false;
    // Handles start at 1 and only grow; no entry point checks that a session handle was ever
    // opened.
    CK_SESSION_HANDLE nextSession = 1;
    // Per session, the handles a search found that C_FindObjects has not yet handed out.
    std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> found;
    // Per session, the key chosen by C_SignInit; it is erased once C_Sign starts signing or the
    // session closes.
    std::map<CK_SESSION_HANDLE, CK_OBJECT_HANDLE> signKey;
};

State state;

// Declared ahead because Call writes to the journal.
void journal(const std::string& line);

// Counts the calls inside the module; made at the top of every entry point.
std::atomic<int> inside{0};
// Guard made first in every entry point: fetch_add returning more than zero means another call has
// not yet returned, which the journal records from the second caller. The configured delay runs
// while the call is counted, so it widens the window in which a concurrent call is caught.
struct Call {
    Call() {
        if (inside.fetch_add(1) > 0)
            journal("overlapping calls");
        if (state.config.callDelay)
            usleep(state.config.callDelay);
    }
    // Leaving the entry point, by any return, takes the call off the count.
    ~Call() { inside.fetch_sub(1); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

// Opens, appends and closes for every line, so each line is already in the file when the call
// returns and a test can read it while the module is still loaded. With no path set, or a file
// that will not open, the line is dropped.
void journal(const std::string& line) {
    if (state.config.journal.empty())
        return;
    FILE* f = fopen(state.config.journal.c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Two hex digits per byte; a trailing odd digit is dropped, so "0a1" gives the single byte 0x0a
// and "" gives no bytes.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes fromText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// CK_ULONG attributes travel in the host's byte order and width, as PKCS#11 callers read them
// back.
Bytes ulongBytes(CK_ULONG value) {
    Bytes out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

// Big-endian with no leading zeros, e.g. an exponent of 65537 gives the three bytes 01 00 01.
Bytes bnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// Reads the first PEM certificate in the file; null when the file does not open or holds none. The
// caller frees the result.
X509* readCertificate(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return cert;
}

// The key attributes of the certificate's public key.
void addKeyAttributes(Object& object, X509* cert, bool barePoint, bool publicValues) {
    // Borrowed from the certificate, so it is not freed here; every key that is not RSA is treated
    // as EC.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        object.attributes[CKA_KEY_TYPE] = ulongBytes(CKK_RSA);
        // Only public-key objects carry modulus and exponent; private-key objects get just the key
        // type.
        if (!publicValues)
            return;
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        // These calls hand back newly allocated BIGNUMs, hence the BN_free calls below.
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        object.attributes[CKA_MODULUS] = bnBytes(n);
        object.attributes[CKA_PUBLIC_EXPONENT] = bnBytes(e);
        BN_free(n);
        BN_free(e);
        return;
    }
    object.attributes[CKA_KEY_TYPE] = ulongBytes(CKK_EC);
    if (!publicValues)
        return;
    const unsigned char* point = nullptr;
    int pointLength = 0;
    X509_ALGOR* algorithm = nullptr;
    // The key bit string of the certificate is the EC point; the algorithm parameters carry the
    // curve.
    X509_PUBKEY_get0_param(nullptr, &point, &pointLength, &algorithm, X509_get_X509_PUBKEY(cert));
    const void* parameter = nullptr;
    int parameterType = 0;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
    unsigned char* params = nullptr;
    // With *params null, i2d allocates the DER of the curve OID, which becomes CKA_EC_PARAMS and
    // is freed just after copying.
    int paramsLength = i2d_ASN1_OBJECT(static_cast<const ASN1_OBJECT*>(parameter), &params);
    object.attributes[CKA_EC_PARAMS] = Bytes(params, params + paramsLength);
    OPENSSL_free(params);
    Bytes bare(point, point + pointLength);
    // "ecpoint=bare" gives the raw point; otherwise the point is wrapped in a DER OCTET STRING.
    if (barePoint) {
        object.attributes[CKA_EC_POINT] = bare;
    } else {
        Bytes wrapped = {0x04};
        // Lengths of 128 to 255 need the long form: a P-256 point of 65 bytes gives 04 41 followed
        // by the point, a P-521 point of 133 bytes gives 04 81 85.
        if (bare.size() >= 0x80)
            wrapped.push_back(0x81);
        wrapped.push_back(static_cast<unsigned char>(bare.size()));
        wrapped.insert(wrapped.end(), bare.begin(), bare.end());
        object.attributes[CKA_EC_POINT] = wrapped;
    }
}

// Splits on ';'; a part without '=' names the kind, the last such part winning, and any other kind
// than certificate or private gives a public key. Fields left out read as empty strings.
Object parseObject(const std::string& description) {
    std::map<std::string, std::string> fields;
    std::stringstream in(description);
    std::string part;
    std::string kind;
    while (std::getline(in, part, ';')) {
        size_t eq = part.find('=');
        if (eq == std::string::npos) {
            kind = part;
        } else {
            fields[part.substr(0, eq)] = part.substr(eq + 1);
        }
    }
    Object object;
    object.objectClass = kind == "certificate" ? CKO_CERTIFICATE
                         : kind == "private"   ? CKO_PRIVATE_KEY
                                               : CKO_PUBLIC_KEY;
    object.attributes[CKA_CLASS] = ulongBytes(object.objectClass);
    // Kept as an attribute without a value: C_GetAttributeValue then reports it unavailable and no
    // search on CKA_ID matches this object. Without an id field the ID is empty.
    if (fields["id"] == "unreadable") {
        object.attributes[CKA_ID] = std::nullopt;
    } else {
        object.attributes[CKA_ID] = fromHex(fields["id"]);
    }
    object.attributes[CKA_LABEL] = fromText(fields["label"]);
    // A missing or unreadable certificate file leaves the object without a value and without key
    // attributes.
    X509* cert = fields.count("cert") ? readCertificate(fields["cert"]) : nullptr;
    if (cert && object.objectClass == CKO_CERTIFICATE) {
        unsigned char* der = nullptr;
        int length = i2d_X509(cert, &der);
        object.attributes[CKA_VALUE] = Bytes(der, der + length);
        OPENSSL_free(der);
    } else if (cert) {
        addKeyAttributes(object, cert, fields["ecpoint"] == "bare",
                         object.objectClass == CKO_PUBLIC_KEY);
    }
    X509_free(cert);
    // When the key file does not open or holds no key, signingKey stays empty and C_Sign answers
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    if (fields.count("key")) {
        FILE* f = fopen(fields["key"].c_str(), "r");
        if (f) {
            object.signingKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), PkeyFree());
            fclose(f);
        }
    }
    // Only private keys carry CKA_ALWAYS_AUTHENTICATE, 0 by default; a number is stored as one
    // byte, so always=2 gives a flag that is neither 0 nor 1.
    if (object.objectClass == CKO_PRIVATE_KEY) {
        const std::string always = fields.count("always") ? fields["always"] : "0";
        if (always == "unreadable") {
            object.attributes[CKA_ALWAYS_AUTHENTICATE] = std::nullopt;
        } else {
            object.attributes[CKA_ALWAYS_AUTHENTICATE] =
                Bytes{static_cast<unsigned char>(std::stoul(always))};
        }
    }
    if (fields.count("several"))
        object.several = std::stoul(fields["several"], nullptr, 16);
    object.severalUnwritten = fields["several.unwritten"] == "1";
    object.severalOnValues = fields["several.values"] == "1";
    return object;
}

CK_RV hexValue(const std::string& text) {
    return std::stoul(text, nullptr, 16);
}

// Without FAKEPKCS11_CONFIG, or with a file that will not open, every default holds. Empty lines,
// lines starting with '#' and lines without '=' are skipped; the value is everything after the
// first '=', so object descriptions keep their own '=' signs, and unknown keys are ignored.
Config readConfig() {
    Config config;
    const char* path = getenv("FAKEPKCS11_CONFIG");
    if (path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos)
                continue;
            std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            if (key == "journal")
                config.journal = value;
            if (key == "initialize")
                config.initialize = hexValue(value);
            if (key == "finalize")
                config.finalize = hexValue(value);
            if (key == "getinfo")
                config.getInfo = hexValue(value);
            if (key == "manufacturer")
                config.manufacturer = value;
            if (key == "description")
                config.description = value;
            if (key == "token.label")
                config.tokenLabel = value;
            if (key == "token.flags")
                config.tokenFlags = hexValue(value);
            if (key == "pin")
                config.pin = value;
            if (key == "login.user")
                config.loginUser = hexValue(value);
            if (key == "login.context")
                config.loginContext = hexValue(value);
            if (key == "object")
                config.objects.push_back(parseObject(value));
            if (key == "locking")
                config.cantLock = value == "cant";
            if (key == "calldelay")
                config.callDelay = static_cast<unsigned>(std::stoul(value));
        }
    }
    return config;
}

// Resets the login flag, session numbering, searches and pending signatures before the file is
// read again.
void loadConfig() {
    state = State{};
    state.config = readConfig();
}

// PKCS#11 text fields are blank-padded and not NUL-terminated; longer text is cut to the field's
// width.
void padded(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    memset(field, ' ', width);
    memcpy(field, text.data(), std::min(width, text.size()));
}

// Handle 0 is never valid, and a handle may point to a different object once C_OpenSession has
// reread the list.
bool validObject(CK_OBJECT_HANDLE handle) {
    return handle >= 1 && handle <= state.config.objects.size();
}

// Every attribute of the template must be present, readable, of the same length and with the same
// bytes; an empty template matches every object, and pValue is not read for a zero length.
bool matches(const Object& object, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.attributes.find(search[i].type);
        if (it == object.attributes.end() || !it->second)
            return false;
        const Bytes& value = *it->second;
        if (value.size() != search[i].ulValueLen)
            return false;
        if (!value.empty() && memcmp(value.data(), search[i].pValue, value.size()) != 0) {
            return false;
        }
    }
    return true;
}

// A forced code answers first, before the already-logged-in check. Any user type other than
// CKU_USER uses login.context and never changes loggedIn.
CK_RV login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    const Config& c = state.config;
    std::optional<CK_RV> forced = userType == CKU_USER ? c.loginUser : c.loginContext;
    if (forced)
        return *forced;
    // Shared across sessions and callers, so a second user login from anywhere in the process gets
    // this answer until C_Logout.
    if (userType == CKU_USER && state.loggedIn)
        return CKR_USER_ALREADY_LOGGED_IN;
    // No PIN: the reader's own keypad, which always lets the user in.
    if (pin && std::string(reinterpret_cast<char*>(pin), pinLength) != c.pin) {
        return CKR_PIN_INCORRECT;
    }
    if (userType == CKU_USER)
        state.loggedIn = true;
    return CKR_OK;
}

}  // namespace

extern "C" {

// Journals "oslocking" for CKF_OS_LOCKING_OK with no CreateMutex, "other" for any other arguments
// and plain for null; CKR_CANT_LOCK applies only to the oslocking case.
static CK_RV fakeInitialize(CK_VOID_PTR argument) {
    Call call;
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(argument);
    const bool osLocking = args && (args->flags & CKF_OS_LOCKING_OK) && !args->CreateMutex;
    journal(osLocking ? "C_Initialize oslocking" : args ? "C_Initialize other" : "C_Initialize");
    if (osLocking && state.config.cantLock)
        return CKR_CANT_LOCK;
    if (state.config.initialize == CKR_OK)
        state.initialized = true;
    return state.config.initialize;
}

static CK_RV fakeFinalize(CK_VOID_PTR) {
    Call call;
    journal("C_Finalize");
    // Cleared whatever code the configuration makes C_Finalize return.
    state.initialized = false;
    return state.config.finalize;
}

static CK_RV fakeGetInfo(CK_INFO_PTR info) {
    Call call;
    journal("C_GetInfo");
    // The configured error is returned before the info structure is touched.
    if (state.config.getInfo != CKR_OK)
        return state.config.getInfo;
    memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    padded(info->manufacturerID, sizeof info->manufacturerID, state.config.manufacturer);
    padded(info->libraryDescription, sizeof info->libraryDescription, state.config.description);
    return CKR_OK;
}

// One slot, ID 1; with null slots only the count is reported, and a buffer for no entries gets
// CKR_BUFFER_TOO_SMALL.
static CK_RV fakeGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    Call call;
    journal("C_GetSlotList");
    if (slots) {
        if (*count < 1)
            return CKR_BUFFER_TOO_SMALL;
        slots[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}

static CK_RV fakeGetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR info) {
    Call call;
    journal("C_GetSlotInfo");
    memset(info, 0, sizeof *info);
    padded(info->slotDescription, sizeof info->slotDescription, "Fake reader");
    padded(info->manufacturerID, sizeof info->manufacturerID, state.config.manufacturer);
    info->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

static CK_RV fakeGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
    Call call;
    journal("C_GetTokenInfo");
    memset(info, 0, sizeof *info);
    padded(info->label, sizeof info->label, state.config.tokenLabel);
    padded(info->manufacturerID, sizeof info->manufacturerID, state.config.manufacturer);
    padded(info->model, sizeof info->model, "Fake card");
    padded(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = state.config.tokenFlags;
    return CKR_OK;
}

// Rereads only the objects; PIN, login codes and the other settings stay as loaded at
// C_GetFunctionList. Slot and flags are not checked.
static CK_RV fakeOpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,
                             CK_SESSION_HANDLE_PTR session) {
    Call call;
    journal("C_OpenSession");
    state.config.objects = readConfig().objects;
    *session = state.nextSession++;
    return CKR_OK;
}

// Drops the session's search and pending signature; the login flag stays, being module-wide.
static CK_RV fakeCloseSession(CK_SESSION_HANDLE session) {
    Call call;
    journal("C_CloseSession");
    state.found.erase(session);
    state.signKey.erase(session);
    return CKR_OK;
}

static CK_RV fakeLogin(CK_SESSION_HANDLE, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                       CK_ULONG pinLength) {
    Call call;
    // Journals e.g. "C_Login user pin" or "C_Login context nopin", according to whether a PIN
    // pointer was given.
    journal(std::string("C_Login ") + (userType == CKU_USER ? "user" : "context") +
            (pin ? " pin" : " nopin"));
    return login(userType, pin, pinLength);
}

static CK_RV fakeLogout(CK_SESSION_HANDLE) {
    Call call;
    journal("C_Logout");
    state.loggedIn = false;
    return CKR_OK;
}

// All matches are collected at once, replacing any earlier search of the same session.
static CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR search,
                                 CK_ULONG count) {
    Call call;
    journal("C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    for (size_t i = 0; i < state.config.objects.size(); ++i) {
        if (matches(state.config.objects[i], search, count))
            found.push_back(i + 1);
    }
    state.found[session] = found;
    return CKR_OK;
}

// Hands out up to maxCount handles in list order and removes them; an exhausted or unknown search
// returns count 0, since operator[] creates an empty list.
static CK_RV fakeFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                             CK_ULONG maxCount, CK_ULONG_PTR count) {
    Call call;
    journal("C_FindObjects");
    std::vector<CK_OBJECT_HANDLE>& found = state.found[session];
    *count = 0;
    while (*count < maxCount && !found.empty()) {
        objects[(*count)++] = found.front();
        found.erase(found.begin());
    }
    return CKR_OK;
}

static CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE session) {
    Call call;
    journal("C_FindObjectsFinal");
    state.found.erase(session);
    return CKR_OK;
}

static CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle,
                                   CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    Call call;
    journal("C_GetAttributeValue");
    if (!validObject(handle))
        return CKR_OBJECT_HANDLE_INVALID;
    const Object& object = state.config.objects[handle - 1];
    // Whether this is a value read or only a length query, i.e. whether any pValue is non-null.
    const bool values = std::any_of(attributes, attributes + count,
                                    [](const CK_ATTRIBUTE& a) { return a.pValue != nullptr; });
    // E.g. with several.values=1, a length query for CKA_ID and CKA_LABEL is answered normally,
    // while the same call with buffers returns the configured code.
    if (count > 1 && object.several && (values || !object.severalOnValues)) {
        for (CK_ULONG i = 0; i < count && !object.severalUnwritten; ++i)
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return *object.several;
    }
    CK_RV rv = CKR_OK;
    // Each attribute is handled alone, so the others are still filled after one fails; the last
    // failing attribute sets the code returned, e.g. an unknown attribute followed by a short
    // buffer returns CKR_BUFFER_TOO_SMALL.
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.attributes.find(attributes[i].type);
        if (it == object.attributes.end() || !it->second) {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        const Bytes& value = *it->second;
        if (attributes[i].pValue) {
            if (attributes[i].ulValueLen < value.size()) {
                attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            if (!value.empty())
                memcpy(attributes[i].pValue, value.data(), value.size());
        }
        // A length query, with pValue null, gets only this length.
        attributes[i].ulValueLen = value.size();
    }
    return rv;
}

// The mechanism is journaled but not checked, and neither is the key's class; a second C_SignInit
// replaces the first.
static CK_RV fakeSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                          CK_OBJECT_HANDLE key) {
    Call call;
    journal("C_SignInit " + std::to_string(mechanism->mechanism) + " " + std::to_string(key));
    if (!validObject(key))
        return CKR_KEY_HANDLE_INVALID;
    state.signKey[session] = key;
    return CKR_OK;
}

static CK_RV fakeSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                      CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    Call call;
    journal("C_Sign " + std::to_string(length));
    if (!state.signKey.count(session))
        return CKR_OPERATION_NOT_INITIALIZED;
    // The objects may have been read anew since C_SignInit.
    if (!validObject(state.signKey[session]))
        return CKR_KEY_HANDLE_INVALID;
    // The handle is an index into the current object list, so after a reread it may name another
    // object.
    EVP_PKEY* key = state.config.objects[state.signKey[session] - 1].signingKey.get();
    if (!key)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    size_t half = 0;
    if (!rsa) {
        BIGNUM* order = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &order);
        // Byte length of the curve order, e.g. 32 for P-256, giving a 64-byte r followed by s.
        half = static_cast<size_t>(BN_num_bytes(order));
        BN_free(order);
    }
    // For RSA the signature is as long as the modulus, e.g. 256 bytes for a 2048-bit key.
    const size_t size = rsa ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 2 * half;
    // A length query leaves the operation initialised, so the caller can follow with a buffer.
    if (!signature) {
        *signatureLength = size;
        return CKR_OK;
    }
    if (*signatureLength < size)
        return CKR_BUFFER_TOO_SMALL;
    // Ended before signing, so a signing failure below also ends the operation; a too-small buffer
    // above does not.
    state.signKey.erase(session);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_get_size gives the largest DER ECDSA signature for EC keys, enough before
    // conversion to r and s.
    Bytes out(EVP_PKEY_get_size(key));
    size_t outLength = out.size();
    // RSA applies PKCS#1 v1.5 padding to the given bytes as they are; ECDSA signs them as the
    // digest.
    bool made = context && EVP_PKEY_sign_init(context) == 1 &&
                (!rsa || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1) &&
                EVP_PKEY_sign(context, out.data(), &outLength, data, length) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made)
        return CKR_FUNCTION_FAILED;
    if (rsa) {
        memcpy(signature, out.data(), outLength);
        *signatureLength = outLength;
        return CKR_OK;
    }
    const unsigned char* in = out.data();
    // The DER signature is decoded and r and s are each left-padded to half, the fixed-width form
    // tokens return.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(outLength));
    if (!sig)
        return CKR_FUNCTION_FAILED;
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), signature, static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), signature + half, static_cast<int>(half));
    ECDSA_SIG_free(sig);
    *signatureLength = size;
    return CKR_OK;
}

// Every call reloads the configuration and resets the state before handing back the same static
// table, so a second caller in the process, such as NSS, wipes the login, sessions and searches of
// the first.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    // Entries left out stay null: the signer under test never calls them.
    static CK_FUNCTION_LIST functions;
    loadConfig();
    journal("C_GetFunctionList");
    functions.version = {2, 40};
    functions.C_Initialize = fakeInitialize;
    functions.C_Finalize = fakeFinalize;
    functions.C_GetInfo = fakeGetInfo;
    // Points to itself, so calling it through the table reloads the configuration as well.
    functions.C_GetFunctionList = C_GetFunctionList;
    functions.C_GetSlotList = fakeGetSlotList;
    functions.C_GetSlotInfo = fakeGetSlotInfo;
    functions.C_GetTokenInfo = fakeGetTokenInfo;
    functions.C_OpenSession = fakeOpenSession;
    functions.C_CloseSession = fakeCloseSession;
    functions.C_Login = fakeLogin;
    functions.C_Logout = fakeLogout;
    functions.C_FindObjectsInit = fakeFindObjectsInit;
    functions.C_FindObjects = fakeFindObjects;
    functions.C_FindObjectsFinal = fakeFindObjectsFinal;
    functions.C_GetAttributeValue = fakeGetAttributeValue;
    functions.C_SignInit = fakeSignInit;
    functions.C_Sign = fakeSign;
    *list = &functions;
    return CKR_OK;
}

}  // extern "C"
