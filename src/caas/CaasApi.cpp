// The CAAS_* functions: argument checks, the notification registry and the hand-over to
// the engine. The engine's events become notifications here, on the engine thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caas/HwConfig.h"
#include "caas/Power.h"
#include "caas/SdkLog.h"
#include "caas/SwitchProtocol.h"
#include "caas/VoiceEngine.h"
#include "caas/caas.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

// An extern "C" in front of a single declaration also gives this const object external linkage,
// which a plain const at this level would not have. CAAS_SysLoadTls below only checks that it gets
// a non-null pointer.
extern "C" const struct CAAS_TLS_HELPER_S CAAS_SvnTlsHelper = {1};

namespace {

using namespace caas;
using DuRezoviz::Mutex;
using DuRezoviz::MutexLock;

// The closed list of names a handler can register for. A new notification must be added here as
// well, or Register answers CAAS_ERR_NOT_FOUND and nobody can receive it.
const char* const kNames[] = {CAAS_NTY_USER_STATUS_CHANGED, CAAS_NTY_CALL_INVITATION, CAAS_NTY_CALL_STATUS_CHANGED,
                              CAAS_NTY_CALL_ALERTING,       CAAS_NTY_CALL_CONNECTED,  CAAS_NTY_CALL_TERMED};

// True on a thread while it runs notification handlers (the engine thread).
thread_local bool t_inHandler = false;

// Turns each engine event into a named buffer and passes it to the handlers registered for that
// name, synchronously on the thread that raised the event. A slow handler therefore holds up the
// engine thread.
class Notifier : public IEngineEvents {
public:
    int Register(CAAS_NTY_HANDLER handler, const std::string& name) {
        bool known = false;
        for (const char* n : kNames) known = known || name == n;
        if (!known) return CAAS_ERR_NOT_FOUND;
        MutexLock lock(m_mutex);
        std::vector<CAAS_NTY_HANDLER>& list = m_handlers[name];
        // The same handler registered twice for one name is kept once and still gets CAAS_OK, so a
        // repeated set-up does not deliver notifications twice. Handlers run in the order they
        // were registered.
        for (CAAS_NTY_HANDLER h : list)
            if (h == handler) return CAAS_OK;
        list.push_back(handler);
        return CAAS_OK;
    }
    void Clear() {
        MutexLock lock(m_mutex);
        m_handlers.clear();
    }

    void UserStatusChanged(int oldStatus, int newStatus, int reason, const std::string& service,
                           const std::string& reasonText) override {
        Buf b(CAAS_NTY_USER_STATUS_CHANGED);
        CAAS_XBufAddFieldInt(b.get(), CAAS_FIELD_OLD_STATUS, oldStatus);
        CAAS_XBufAddFieldInt(b.get(), CAAS_FIELD_NEW_STATUS, newStatus);
        CAAS_XBufAddFieldInt(b.get(), CAAS_FIELD_REASON, reason);
        CAAS_XBufAddFieldInt(b.get(), CAAS_FIELD_EXTRA, 0);
        CAAS_XBufAddFieldStr(b.get(), CAAS_FIELD_SERVICE_NUMBER, service.c_str());
        CAAS_XBufAddFieldStr(b.get(), CAAS_FIELD_REASON_TEXT, reasonText.c_str());
        Deliver(CAAS_NTY_USER_STATUS_CHANGED, b.get());
    }
    void CallInvitation(uint32_t id) override { CallEvent(CAAS_NTY_CALL_INVITATION, id); }
    void CallAlerting(uint32_t id) override { CallEvent(CAAS_NTY_CALL_ALERTING, id); }
    void CallConnected(uint32_t id) override { CallEvent(CAAS_NTY_CALL_CONNECTED, id); }
    void CallTermed(uint32_t id) override { CallEvent(CAAS_NTY_CALL_TERMED, id); }
    void CallStatusChanged(uint32_t id, int state, int cause) override {
        Buf b(CAAS_NTY_CALL_STATUS_CHANGED);
        CAAS_XBufAddFieldUlong(b.get(), CAAS_FIELD_CALL_ID, id);
        CAAS_XBufAddFieldInt(b.get(), CAAS_FIELD_CALL_STATE, state);
        CAAS_XBufAddFieldInt(b.get(), CAAS_FIELD_CALL_CAUSE, cause);
        Deliver(CAAS_NTY_CALL_STATUS_CHANGED, b.get());
    }

private:
    // Owns one buffer for the length of one delivery. It is deleted when the event method returns,
    // so a handler must copy what it wants to keep.
    struct Buf {
        explicit Buf(const char* name) : m_buf(CAAS_XBufCreate(name)) {}
        ~Buf() { CAAS_XBufDelete(m_buf); }
        CAAS_XBUF get() const { return m_buf; }
        CAAS_XBUF m_buf;
    };

    void CallEvent(const char* name, uint32_t id) {
        Buf b(name);
        CAAS_XBufAddFieldUlong(b.get(), CAAS_FIELD_CALL_ID, id);
        Deliver(name, b.get());
    }

    // Handlers run without the registry lock, so that they may register more or call
    // any other CAAS_* function.
    void Deliver(const char* name, CAAS_XBUF buf) {
        if (!buf) return;
        // A copy of the list, so a handler registered during a delivery is first called for the
        // next notification, and a Clear meanwhile does not disturb this loop.
        std::vector<CAAS_NTY_HANDLER> list;
        {
            MutexLock lock(m_mutex);
            auto it = m_handlers.find(name);
            if (it == m_handlers.end()) return;
            list = it->second;
        }
        // Lets CAAS_SysDestroy see that it was called from a handler; being thread_local, the flag
        // does not affect a destroy on another thread.
        t_inHandler = true;
        for (CAAS_NTY_HANDLER h : list) h(buf);
        t_inHandler = false;
    }

    Mutex m_mutex;
    std::map<std::string, std::vector<CAAS_NTY_HANDLER>> m_handlers GUARDED_BY(m_mutex);
};

// The state behind the C functions. The mutex covers the engine pointer and the stored settings;
// the log and the notifier are used without it, from the engine thread as well.
struct Sdk {
    Mutex mutex;
    std::shared_ptr<IVoiceEngine> engine GUARDED_BY(mutex);
    std::map<int, std::string> settings GUARDED_BY(mutex);
    std::string currentUser GUARDED_BY(mutex);
    SdkLog log;
    Notifier notifier;
};

// Never destroyed: the engine thread may still deliver while static destructors run at
// process exit when the owner skipped CAAS_SysDestroy.
Sdk& sdk() {
    static Sdk* s = new Sdk;
    return *s;
}

// Returns a shared copy, so an engine that CAAS_SysDestroy takes out meanwhile stays alive until
// the caller is done with it. The lock is released before the engine is called; null means not
// initialised or already destroyed.
std::shared_ptr<IVoiceEngine> engine() {
    Sdk& s = sdk();
    MutexLock lock(s.mutex);
    return s.engine;
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

// The lock is held through the whole start, so of two threads calling at once one starts the
// engine and the other finds it and gets CAAS_OK. Calls that need the engine wait until the start
// is over.
int CAAS_SysInit(const char* cfgDir, const char* logName, const char* version) {
    if (!cfgDir) return CAAS_ERR_PARAM;
    Sdk& s = sdk();
    MutexLock lock(s.mutex);
    if (s.engine) return CAAS_OK;
    std::string name = logName && *logName ? logName : "log.txt";
    // A relative log name is appended straight to ParentDir(cfgDir), so the log lands beside the
    // configuration folder and not inside it; an absolute name is used as it is.
    std::string logPath = IsAbsolutePath(name) ? name : ParentDir(cfgDir) + name;
    s.log.Open(logPath);
    s.log.Info("CAAS SDK " + SdkLog::Printable(text(version)) + " starting, configuration folder " +
               SdkLog::Printable(cfgDir));
    // An unusable configuration does not fail the initialisation: the engine still starts, and the
    // application learns of the problem from the login's status notification.
    HwConfig config = HwConfig::Load(cfgDir);
    if (config.usable)
        s.log.Info(config.engine == "sip"
                       ? "engine sip, registrar " + config.sipRegistrarHost + ":" + std::to_string(config.sipRegistrarPort) +
                             " over " + config.sipTransport + ", bound to " + config.sipBind
                       : "engine " + config.engine + ", switch " + config.switchHost + ":" +
                             std::to_string(config.switchPort));
    else
        s.log.Error("no usable configuration (" + config.error + "); every login will fail");
    std::shared_ptr<IVoiceEngine> e(CreateVoiceEngine(config, s.notifier, s.log));
    std::string error;
    if (!e->Start(error)) {
        s.log.Error("the engine cannot start: " + error);
        return CAAS_ERR_SYSTEM;
    }
    // Published only after a successful start. A failed one leaves the pointer null, so the other
    // functions keep answering as not initialised and CAAS_SysInit may be called again.
    s.engine = e;
    return CAAS_OK;
}

int CAAS_SysDestroy(void) {
    if (t_inHandler) return CAAS_ERR_STATE;  // the engine thread cannot wait for itself
    Sdk& s = sdk();
    std::shared_ptr<IVoiceEngine> e;
    {
        MutexLock lock(s.mutex);
        // Taken out under the lock but stopped outside it: Stop waits for the engine thread, and a
        // handler running there may need this same lock in engine(), which would leave both
        // waiting for ever. Of two concurrent destroys only one gets the engine.
        e.swap(s.engine);
        s.settings.clear();
        s.currentUser.clear();
    }
    if (!e) return CAAS_OK;
    // The engine stops first, because until then its thread may still deliver to handlers and
    // write to the log; only afterwards are the registry cleared and the log closed.
    e->Stop();
    s.notifier.Clear();
    s.log.Info("CAAS SDK stopped");
    s.log.Close();
    return CAAS_OK;
}

int CAAS_DbSQLiteSetup(void) { return CAAS_OK; }

int CAAS_SysLoadTls(const void* helper) {
    if (!helper) return CAAS_ERR_PARAM;
    return CAAS_OK;
}

int CAAS_NtyRecvReg(CAAS_NTY_HANDLER handler, const char* name) {
    if (!handler || !name) return CAAS_ERR_PARAM;
    return sdk().notifier.Register(handler, name);
}

int CAAS_UserInit(void) { return CAAS_OK; }

int CAAS_UserDestroy(void) {
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_OK;
    // Muted before the logout, since the logout's own status reports would otherwise still reach
    // the handlers. The engine keeps running until CAAS_SysDestroy.
    e->Mute();
    e->Logout();  // leaves the switch politely; nobody hears about it any more
    return CAAS_OK;
}

int CAAS_UserSetCfgValue(int item, int scope, const char* value) {
    (void)scope;
    Sdk& s = sdk();
    MutexLock lock(s.mutex);
    // A null value is stored as an empty string, and the latest value for an item replaces the
    // earlier one.
    s.settings[item] = text(value);
    return CAAS_OK;
}

int CAAS_UserLogin(const char* account, int accountType, const char* password, int passwordType,
                   CAAS_XBUF options) {
    (void)options;  // "save password" and the like: this SDK stores no password anywhere
    // Checked before the engine is looked up, so bad arguments give CAAS_ERR_PARAM even when the
    // SDK is not initialised. Account type and password type must both be 0.
    if (!account || !password || accountType != 0 || passwordType != 0 || !IsToken(account))
        return CAAS_ERR_PARAM;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_ERR_STATE;
    // The login only begins here: CAAS_OK means it was handed over, and its success or failure
    // arrives as a user status notification.
    e->Login(account, password);
    return CAAS_OK;
}

int CAAS_UserSetCurUser(const char* account) {
    if (!account) return CAAS_ERR_PARAM;
    Sdk& s = sdk();
    MutexLock lock(s.mutex);
    s.currentUser = account;
    return CAAS_OK;
}

int CAAS_UserLogout(int flags) {
    (void)flags;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_ERR_STATE;
    e->Logout();
    return CAAS_OK;
}

int CAAS_CallHmeAudioSetup(void) { return CAAS_OK; }
int CAAS_CallInit(void) { return CAAS_OK; }

int CAAS_CallDestroy(void) {
    std::shared_ptr<IVoiceEngine> e = engine();
    if (e) e->Mute();
    return CAAS_OK;
}

int CAAS_CallLogCfgSetInt(int item, int value) {
    (void)item;
    (void)value;
    return CAAS_OK;
}

unsigned int CAAS_CallAudio(const char* number, int video, int flags) {
    (void)video;
    (void)flags;
    std::shared_ptr<IVoiceEngine> e = engine();
    // 0 stands for no call; the engine's id comes back before anything is dialled, and a call that
    // cannot be placed is reported as ended later.
    if (!e) return 0;
    return e->Call(text(number));
}

int CAAS_CallAudioAccept(unsigned int callId, int video, int flags) {
    (void)video;
    (void)flags;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_ERR_STATE;
    // An outgoing call also answers CAAS_ERR_NOT_FOUND, as only an incoming one can be accepted.
    return e->Accept(callId) ? CAAS_OK : CAAS_ERR_NOT_FOUND;
}

int CAAS_CallTerm(unsigned int callId, int cause) {
    (void)cause;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_ERR_STATE;
    return e->Term(callId) ? CAAS_OK : CAAS_ERR_NOT_FOUND;
}

int CAAS_CallSendDtmf(unsigned int callId, unsigned char digit) {
    // A digit DtmfChar cannot translate comes back as 0 and is refused before the call is looked
    // up.
    char c = DtmfChar(digit);
    if (!c) return CAAS_ERR_PARAM;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_ERR_STATE;
    return e->Dtmf(callId, c) ? CAAS_OK : CAAS_ERR_NOT_FOUND;
}

const char* CAAS_CallGetInfoStr(unsigned int callId, int item) {
    // Keeps the text alive after the return without a buffer from the caller. The pointer holds
    // only until the next call of this function on the same thread: asking for the far number and
    // then for the media text overwrites the first answer.
    thread_local std::string t_info;
    if (item != CAAS_CALL_INFO_FAR_NUMBER && item != CAAS_CALL_INFO_MEDIA) return nullptr;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return nullptr;
    if (item == CAAS_CALL_INFO_MEDIA) {
        caas::media::CallFigures f;
        if (callId == 0 || !e->CallFigures(callId, f)) return nullptr;
        t_info = caas::media::DescribeCall(f);
        return t_info.c_str();
    }
    if (!e->FarNumber(callId, t_info)) return nullptr;
    return t_info.c_str();
}

int CAAS_CallSetInfoStr(unsigned int callId, int item, const char* value) {
    if (item != CAAS_CALL_INFO_SESSION_ID || !value) return CAAS_ERR_PARAM;
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return CAAS_ERR_STATE;
    // Attaches the caller's session id to the call so that the SDK log can name both together.
    return e->TagCall(callId, value) ? CAAS_OK : CAAS_ERR_NOT_FOUND;
}

}  // extern "C"

namespace caas {

// Does nothing when no engine runs, so it may come before CAAS_SysInit or after CAAS_SysDestroy.
void SystemResumed() {
    std::shared_ptr<IVoiceEngine> e = engine();
    if (e) e->SystemResumed();
}

bool GetEngineStatus(EngineStatus& out) {
    // Reset first, so that a caller reusing its structure sees defaults and not an older answer
    // when this returns false.
    out = EngineStatus();
    std::shared_ptr<IVoiceEngine> e = engine();
    if (!e) return false;
    e->Status(out);
    return true;
}

}  // namespace caas
