// The MUNGE client calls.
#include "daemon/MungeCredential.h"

#include <munge.h>

#include <cstdlib>
#include <type_traits>
#include <mutex>

namespace {

// The client library's entry points, gathered so the calls below read alike.
struct MungeApi {
    bool ok = true;
    std::string why;
    // decltype takes each pointer's type from munge.h, so the signatures cannot drift from the
    // library's declarations.
    decltype(&munge_ctx_create) ctx_create = munge_ctx_create;
    decltype(&munge_ctx_destroy) ctx_destroy = munge_ctx_destroy;
    decltype(&munge_ctx_set) ctx_set = munge_ctx_set;
    decltype(&munge_ctx_strerror) ctx_strerror = munge_ctx_strerror;
    decltype(&munge_encode) encode = munge_encode;
    decltype(&munge_decode) decode = munge_decode;
    decltype(&munge_strerror) strerror = munge_strerror;
};

// Built once, on the first call; C++ makes that initialization safe between threads.
const MungeApi& api() {
    static const MungeApi a;
    return a;
}

// A context bound to the socket; null (with the reason) when none can be made.
munge_ctx_t make_context(const MungeApi& a, const char* socket, std::string& error) {
    // A context that is returned belongs to the caller, who ends it with ctx_destroy; on failure
    // it is destroyed here.
    munge_ctx_t ctx = a.ctx_create();
    if (ctx == nullptr) {
        error = "cannot create a MUNGE context";
        return nullptr;
    }
    // A null or empty socket leaves the context on the library's default.
    if (socket != nullptr && *socket != '\0') {
        munge_err_t e = a.ctx_set(ctx, MUNGE_OPT_SOCKET, socket);
        if (e != EMUNGE_SUCCESS) {
            error = a.strerror(e);
            a.ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// Call this before ctx_destroy: the detail text belongs to the context and is copied into the
// returned string. When the context has no detail, the general text for the code is used.
std::string context_error(const MungeApi& a, munge_ctx_t ctx, munge_err_t e) {
    const char* detail = a.ctx_strerror(ctx);
    return detail ? detail : a.strerror(e);
}

}  // namespace

bool MungeCredential::library_available(std::string* why) {
    const MungeApi& a = api();
    if (!a.ok && why) *why = a.why;
    return a.ok;
}

bool MungeCredential::encode(const char* socket, const std::string& payload, std::string& credential,
                             std::string& error) {
    const MungeApi& a = api();
    if (!a.ok) {
        error = a.why;
        return false;
    }
    munge_ctx_t ctx = make_context(a, socket, error);
    if (ctx == nullptr) return false;
    char* cred = nullptr;
    // The payload goes by length, so it may contain zero bytes.
    munge_err_t e = a.encode(&cred, ctx, payload.data(), static_cast<int>(payload.size()));
    // Success without a credential string counts as a failure too.
    bool ok = e == EMUNGE_SUCCESS && cred != nullptr;
    if (ok)
        credential = cred;
    else
        error = context_error(a, ctx, e);
    // The library allocates the string with malloc and leaves it to the caller; free accepts the
    // null of a failed call.
    std::free(cred);
    a.ctx_destroy(ctx);
    return ok;
}

bool MungeCredential::decode(const char* socket, const char* credential, MungeIdentity& out, std::string& error) {
    const MungeApi& a = api();
    if (!a.ok) {
        error = a.why;
        return false;
    }
    // Refused before a context is made, so there is nothing to release.
    if (credential == nullptr || *credential == '\0') {
        error = "no credential";
        return false;
    }
    munge_ctx_t ctx = make_context(a, socket, error);
    if (ctx == nullptr) return false;
    void* buf = nullptr;
    int len = 0;
    // Starts as -1, the same "nobody" value MungeIdentity has, never as 0, which would be root.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    munge_err_t e = a.decode(credential, ctx, &buf, &len, &uid, &gid);
    bool ok = e == EMUNGE_SUCCESS;
    // `out` is written only on full success; after a failure it keeps what the caller had in it.
    if (ok) {
        out.uid = uid;
        out.gid = gid;
        // A null buffer gives an empty payload, whatever length was reported.
        out.payload.assign(static_cast<const char*>(buf), buf ? static_cast<size_t>(len) : 0);
    } else {
        error = context_error(a, ctx, e);
    }
    // Freed on both paths: the library can hand back a payload even with an error, as for an
    // expired or replayed credential.
    std::free(buf);
    a.ctx_destroy(ctx);
    return ok;
}
