#ifndef CAAS_CAAS_H
#define CAAS_CAAS_H
/*
 * The voice SDK: account registration, audio calls, DTMF and six notifications.
 *
 * Plain C interface. Strings are zero-terminated byte strings. Functions return 0 on
 * success and a negative CAAS_ERR_* value on failure unless said otherwise.
 *
 * Threads
 *   - Every function may be called from any thread. None of them waits for the network:
 *     requests are queued for the SDK's own thread and their outcome arrives later as a
 *     notification.
 *   - Notifications are delivered on the SDK's own thread, one at a time, in the order the
 *     events happened. A handler may call any CAAS_* function except CAAS_SysDestroy.
 *   - The field buffer a handler receives is owned by the SDK and valid only during the
 *     call; copy what you need.
 *
 * Life cycle
 *   CAAS_SysInit, CAAS_DbSQLiteSetup, CAAS_UserInit, CAAS_CallHmeAudioSetup, CAAS_CallInit,
 *   CAAS_CallLogCfgSetInt, CAAS_SysLoadTls, CAAS_NtyRecvReg ... then CAAS_UserLogin ...
 *   and at the end CAAS_CallDestroy, CAAS_UserDestroy, CAAS_SysDestroy. From the first
 *   destroy call on no notification is delivered any more; CAAS_SysDestroy returns once
 *   the SDK thread has ended.
 *
 * Files
 *   CAAS_SysInit(cfgDir, logName, version) reads "<cfgDir>/voice.conf" (key = value lines,
 *   see src/caas/HwConfig.h) and writes the SDK's log to logName; a relative logName is
 *   taken relative to the parent folder of cfgDir (the executable's folder when cfgDir is
 *   "<exe dir>hwconfig"). Passwords are never written to the log.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define CAAS_OK 0
#define CAAS_ERR_PARAM (-1)     /* a null, empty or malformed argument */
#define CAAS_ERR_STATE (-2)     /* CAAS_SysInit has not run (or the SDK was destroyed) */
#define CAAS_ERR_NOT_FOUND (-3) /* unknown call ID or notification name */
#define CAAS_ERR_SYSTEM (-4)    /* the SDK thread or the socket layer could not start */

/* ---- Field buffers ---------------------------------------------------------------- */

/* A typed key/value bag: each field number holds one Int (signed 32-bit), Ulong (unsigned
 * 32-bit) or Str value; adding a field again replaces it. The numeric getters read both
 * numeric kinds (converted as 32-bit two's complement); the Str getter reads only Str
 * fields. A missing field, a field of the other kind or a null buffer gives the default. */
typedef struct CAAS_XBUF_S* CAAS_XBUF;

/* A new, empty buffer; name is a free label (may be null). Owned by the caller: release
 * it with CAAS_XBufDelete. Returns null only when out of memory. */
CAAS_XBUF CAAS_XBufCreate(const char* name);
void CAAS_XBufDelete(CAAS_XBUF buf);
int CAAS_XBufAddFieldInt(CAAS_XBUF buf, unsigned int field, int value);
int CAAS_XBufAddFieldUlong(CAAS_XBUF buf, unsigned int field, unsigned int value);
int CAAS_XBufAddFieldStr(CAAS_XBUF buf, unsigned int field, const char* value); /* null: "" */
int CAAS_XBufGetFieldInt(CAAS_XBUF buf, unsigned int field, int defValue);
unsigned int CAAS_XBufGetFieldUlong(CAAS_XBUF buf, unsigned int field, unsigned int defValue);
/* The returned text lives in the buffer until the field is replaced or the buffer is
 * deleted; defValue is returned as given (it may be null). */
const char* CAAS_XBufGetFieldStr(CAAS_XBUF buf, unsigned int field, const char* defValue);

/* ---- System --------------------------------------------------------------------------- */

/* Reads the hardware configuration, opens the log and starts the SDK thread. A missing
 * or incomplete configuration is not an error here: every later login then fails with a
 * status notification (reason CAAS_REASON_NOT_CONFIGURED). A second call without
 * CAAS_SysDestroy in between returns CAAS_OK and changes nothing. */
int CAAS_SysInit(const char* cfgDir, const char* logName, const char* version);
int CAAS_SysDestroy(void);
int CAAS_DbSQLiteSetup(void);

/* The TLS helper is an opaque object; pass its address to CAAS_SysLoadTls. */
struct CAAS_TLS_HELPER_S {
    int version;
};
extern const struct CAAS_TLS_HELPER_S CAAS_SvnTlsHelper;
int CAAS_SysLoadTls(const void* helper);

/* ---- Notifications -------------------------------------------------------------------- */

typedef void (*CAAS_NTY_HANDLER)(CAAS_XBUF buf);

/* Registers handler for one of the six names below. Several handlers may listen to one
 * name (each is called once per notification, in registration order); registering the
 * same handler twice for a name has no further effect. Unknown name: CAAS_ERR_NOT_FOUND. */
int CAAS_NtyRecvReg(CAAS_NTY_HANDLER handler, const char* name);

#define CAAS_NTY_USER_STATUS_CHANGED "NTY_CAAS_USER_STATUS_CHANGED"
#define CAAS_NTY_CALL_INVITATION "NTY_CAAS_CALL_INVITATION"
#define CAAS_NTY_CALL_STATUS_CHANGED "NTY_CAAS_CALL_STATUS_CHANGED"
#define CAAS_NTY_CALL_ALERTING "NTY_CAAS_CALL_ALERTING"
#define CAAS_NTY_CALL_CONNECTED "NTY_CAAS_CALL_CONNECTED"
#define CAAS_NTY_CALL_TERMED "NTY_CAAS_CALL_TERMED"

/* Fields of the notifications. */
#define CAAS_FIELD_EXTRA 2            /* Int, user status: extra information (0) */
#define CAAS_FIELD_SERVICE_NUMBER 1   /* Str, user status: the switch's service number */
#define CAAS_FIELD_REASON_TEXT 3      /* Str, user status: the reason in words, as the SDK's log
                                         gives it ("" when there is nothing to tell) */
#define CAAS_FIELD_OLD_STATUS 101     /* Int, user status */
#define CAAS_FIELD_NEW_STATUS 102     /* Int, user status */
#define CAAS_FIELD_REASON 103         /* Int, user status */
#define CAAS_FIELD_CALL_ID 101        /* Ulong, every call notification */
#define CAAS_FIELD_CALL_STATE 103     /* Int, call status changed: CAAS_CALL_STATE_* */
#define CAAS_FIELD_CALL_CAUSE 104     /* Int, call status changed: CAAS_CAUSE_* */

/* User status values. */
#define CAAS_STATUS_OFFLINE 0
#define CAAS_STATUS_ONLINE 1
#define CAAS_STATUS_NET_LOST 2     /* switch connection lost while online; calls are gone,
                                      the SDK re-registers by itself and reports 1 again */
#define CAAS_STATUS_LOGGING_IN 3   /* not reported; reserved */
#define CAAS_STATUS_LOGGING_OUT 4  /* CAAS_UserLogout accepted; 4 -> 0 ends it */

/* User status reasons (0 with status 1: online). */
#define CAAS_REASON_OK 0
#define CAAS_REASON_REFUSED 1         /* the switch refused the account or password */
#define CAAS_REASON_UNREACHABLE 2     /* no connection to the switch */
#define CAAS_REASON_CONNECTION_LOST 3 /* the switch connection broke */
#define CAAS_REASON_PROTOCOL 4        /* the switch did not answer in time or sent nonsense */
#define CAAS_REASON_NOT_CONFIGURED 5  /* no usable voice.conf under the hwconfig folder */

/* Call states (call status changed, field 103). */
#define CAAS_CALL_STATE_CALLING 1
#define CAAS_CALL_STATE_ALERTING 2
#define CAAS_CALL_STATE_CONNECTED 3
#define CAAS_CALL_STATE_TERMED 4
#define CAAS_CALL_STATE_INCOMING 5

/* Termination causes (call status changed, field 104). */
#define CAAS_CAUSE_NONE 0
#define CAAS_CAUSE_NORMAL 1     /* either side hung up */
#define CAAS_CAUSE_BUSY 2
#define CAAS_CAUSE_REJECTED 3
#define CAAS_CAUSE_NO_ANSWER 4
#define CAAS_CAUSE_OFFLINE 5    /* the account was not online, or logged out */
#define CAAS_CAUSE_NET_LOST 6   /* the switch connection broke */
#define CAAS_CAUSE_BAD_NUMBER 7 /* empty or malformed number */
#define CAAS_CAUSE_OTHER 9

/* ---- Account -------------------------------------------------------------------------- */

int CAAS_UserInit(void);
int CAAS_UserDestroy(void);
/* Stores a setting (kept, not interpreted by this SDK). value may be null. */
int CAAS_UserSetCfgValue(int item, int scope, const char* value);
/* Fields of CAAS_UserLogin's options. */
#define CAAS_LOGIN_OPT_SAVE_PASSWORD 2 /* Int, 1: keep the password (this SDK never stores one) */

/* Starts registering account with password. Returns CAAS_OK once the request is queued;
 * the outcome arrives as NTY_CAAS_USER_STATUS_CHANGED: new 1 reason 0 when online,
 * otherwise new 0 with a CAAS_REASON_* reason. accountType and passwordType must be 0;
 * options may be null (its fields are not used). Account: 1 to 128 bytes, no blanks or
 * control characters (CAAS_ERR_PARAM otherwise). */
int CAAS_UserLogin(const char* account, int accountType, const char* password, int passwordType,
                   CAAS_XBUF options);
int CAAS_UserSetCurUser(const char* account);
/* Ends the account: status 4, then 4 -> 0 once the switch confirms (at most about 2 s,
 * at once when not connected). Active calls end with it: their termed notifications
 * follow the 4 -> 0 (as they follow a status 2). */
int CAAS_UserLogout(int flags);

/* ---- Calls ---------------------------------------------------------------------------- */

int CAAS_CallHmeAudioSetup(void);
int CAAS_CallInit(void);
int CAAS_CallDestroy(void);
int CAAS_CallLogCfgSetInt(int item, int value);

/* Places an audio call and returns its call ID at once (never 0; 0 only before
 * CAAS_SysInit). Progress arrives as alerting / connected / termed notifications carrying
 * the ID; a call that cannot be placed (not online, bad number) gets a termed notification. */
unsigned int CAAS_CallAudio(const char* number, int video, int flags);
/* Answers an incoming call offered by NTY_CAAS_CALL_INVITATION. */
int CAAS_CallAudioAccept(unsigned int callId, int video, int flags);
/* Hangs up a call or rejects an invitation. The termed notification follows at once. */
int CAAS_CallTerm(unsigned int callId, int cause);
/* digit: the DTMF character's code minus CAAS_DTMF_CODE_BASE as an 8-bit value ('0'..'9'
 * -> 0..9, '*' -> 250, '#' -> 243, 'A'..'D' -> 17..20). Other values: CAAS_ERR_PARAM. */
#define CAAS_DTMF_CODE_BASE 48
int CAAS_CallSendDtmf(unsigned int callId, unsigned char digit);

#define CAAS_CALL_INFO_FAR_NUMBER 6
#define CAAS_CALL_INFO_MEDIA 7
/* Call information as text. item 6: the far party's number. item 7: the call's media
 * figures in one line (packets each way, lost, late, duplicates, jitter, round-trip time,
 * longest gap, the far end's reports, estimated MOS): a running call's so far, or the last
 * ended call's final ones, also from the handler of its CALL_TERMED (SIP engine only).
 * Returns null for an unknown call or item. The text stays valid until the next CAAS_CallGetInfoStr call on the same
 * thread; copy it at once. */
const char* CAAS_CallGetInfoStr(unsigned int callId, int item);

#define CAAS_CALL_INFO_SESSION_ID 7
/* Attaches text to a call. item 7: the dial session ID the caller reports the call under;
 * from then on the SDK's log names it, with the call's SIP Call-ID, in the call's lines
 * (attached, connected, ended), so that a call can be followed from the dial server's
 * command to the SIP side. Safe from any thread. CAAS_ERR_NOT_FOUND for an unknown call,
 * CAAS_ERR_PARAM for another item or a null value. */
int CAAS_CallSetInfoStr(unsigned int callId, int item, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* CAAS_CAAS_H */
