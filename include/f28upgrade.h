/*
 * f28upgrade - firmware upgrade of a TMS320F28335 field device over RS-232.
 *
 * The header leads with the session API (added in 1.3): a session is one device on one
 * port, opened once and kept open between its steps, with its own message handler,
 * event handler, stop flag and results. The legacy exports follow in a section of their
 * own: the twelve exports, each of which opens its port, does its step and closes the
 * port again, and the additions of 1.0 to 1.2 (process-wide callbacks, results kept per
 * thread). Both run on the same core and put the same bytes on the wire.
 *
 * Calling convention: cdecl (F28UP_CALL), everywhere.
 */
#ifndef F28UPGRADE_H
#define F28UPGRADE_H

#include <stddef.h> /* size_t */

#if defined(_WIN32)
#  define F28UP_CALL __cdecl
#  define F28UP_API
#else
#  define F28UP_CALL
#  if defined(F28UP_BUILDING)
#    define F28UP_API __attribute__((visibility("default")))
#  else
#    define F28UP_API
#  endif
#endif

/* ==== The session API (added in 1.3) ====================================== */
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results: one name per value (added in 1.3) --------------------------
 * Every session function that returns an int returns one of these. The values are those
 * of the legacy codes where the meaning is the same; a session never returns -19 or
 * -16, and a lost port or a closed session has a code of its own. */
typedef enum f28up_result {
  F28UP_RESULT_OK = 0,
  F28UP_RESULT_STOP_SAMPLING = -1,  /* the application did not confirm that it stopped sampling */
  F28UP_RESULT_ENTER_UPGRADE = -2,  /* the application did not confirm the switch, or the loader stays silent after it */
  F28UP_RESULT_UNLOCK = -3,         /* no password in the image, refused, or no answer */
  F28UP_RESULT_LINE = -5,           /* a program line (or a check of the stream) was not confirmed; nothing started */
  F28UP_RESULT_IMAGE = -6,          /* the image is unusable or not whole */
  F28UP_RESULT_NULL = -8,           /* a required pointer is NULL */
  F28UP_RESULT_OPEN = -9,           /* the port did not open (see f28up_session_info.open_error) */
  F28UP_RESULT_ACK = -10,           /* the loader did not acknowledge, refused, or reported a failed update */
  F28UP_RESULT_VERSION = -11,       /* no version could be read */
  F28UP_RESULT_PASSWORD_LEN = -13,  /* the password text has a wrong length */
  F28UP_RESULT_BAUD = -20,          /* the bit rate is too low for program lines */
  F28UP_RESULT_IN_CALLBACK = -21,   /* called from inside one of this session's handlers */
  F28UP_RESULT_STOPPED = -22,       /* stopped at the host's request */
  F28UP_RESULT_NO_DATA = -23,       /* the image programs no data record (legacy exports: -1) */
  F28UP_RESULT_NOT_OPEN = -24,      /* the session's port is not open (call f28up_session_open) */
  F28UP_RESULT_PORT_LOST = -25,     /* the port went away mid-call (unplugged, hung up) */
  F28UP_RESULT_NO_IMAGE = -26       /* a step that needs an image ran before one was loaded */
} f28up_result;

/* Added in 1.3.
 * Static texts, never NULL, safe from any thread: the value's name
 * ("F28UP_RESULT_LINE") and a one-line English explanation. Any value not listed above
 * gives "F28UP_RESULT_UNKNOWN" and "unknown result". */
F28UP_API const char* F28UP_CALL f28up_result_name(int result);
F28UP_API const char* F28UP_CALL f28up_result_text(int result);

/* ---- The session (added in 1.3) -------------------------------------------
 * One device on one port. A session opens its port once (f28up_session_open) and keeps it
 * for exclusive use until f28up_session_close or f28up_session_free: the steps and the
 * whole upgrade of a session run on that one open port, and nothing of a session is
 * process-wide. Its messages go to its own message handler, its events to its own event
 * handler, a stop asks its own calls to stop, and what its last call came to is read
 * with f28up_session_get_info. It never calls the legacy progress or event callbacks, and
 * never reads or writes the legacy image buffer or the f28up_last_* results.
 *
 * Threads: a session's functions run on the caller's thread and return when their step
 * is done; one thread at a time may call a session (the stop functions excepted, which
 * any thread may call at any time). Sessions on different ports run at the same time on
 * different threads. The handlers are called on the thread of the session's call.
 *
 * NULL: every function taking an f28up_session* ignores a NULL session: the int ones
 * return F28UP_RESULT_NULL, the void ones do nothing, f28up_session_is_open returns 0.
 *
 * From inside one of its own handlers a session refuses every call that returns a
 * result with F28UP_RESULT_IN_CALLBACK, and f28up_session_close and f28up_session_free
 * do nothing there; its setters and stop functions may be called. */
typedef struct f28up_session f28up_session;   /* opaque */

/* Added in 1.3.
 * A new session for a port: "COM3", "/dev/ttyUSB0" (copied); baud: the baud index of
 * the legacy exports (0=300 ... 10=115200, any other value 115200). The port is not
 * opened yet. NULL when port is NULL or memory runs out. */
F28UP_API f28up_session* F28UP_CALL f28up_session_new(const char* port, int baud);
/* Added in 1.3.
 * Closes the port if open, wipes the session's image and frees it. NULL is ignored.
 * Not while a call of the session runs. */
F28UP_API void F28UP_CALL f28up_session_free(f28up_session* s);

/* Added in 1.3.
 * Opens the port for exclusive use; it stays open until close or free. F28UP_RESULT_OK
 * (also when it is open already: nothing is done), or F28UP_RESULT_OPEN (the system's
 * code in f28up_session_info.open_error). The open prints what open_uart prints. */
F28UP_API int F28UP_CALL f28up_session_open(f28up_session* s);
/* Added in 1.3.
 * Closes the port; nothing when it is not open. */
F28UP_API void F28UP_CALL f28up_session_close(f28up_session* s);
/* Added in 1.3.
 * 1 while the port is open (a port found lost stays open until closed), else 0. */
F28UP_API int F28UP_CALL f28up_session_is_open(const f28up_session* s);

/* Added in 1.3.
 * Messages: the library's texts (GBK bytes, as the legacy exports print them), one call
 * per message, len bytes (not necessarily NUL-terminated). fn NULL (the default): each
 * message goes where the legacy exports print theirs, stdout, byte for byte. user is
 * handed back as it is. */
typedef void (F28UP_CALL *f28up_message_fn)(const char* text, size_t len, void* user);
F28UP_API void F28UP_CALL f28up_session_set_message_handler(f28up_session* s, f28up_message_fn fn, void* user);

/* Events: the phases of the legacy event callback (F28UP_PHASE_*, below) with their
 * steps F28UP_STEP_BEGINS, F28UP_STEP_ENDS and F28UP_STEP_PROGRESS, and:
 * F28UP_STEP_RESEND (4): a program line is sent again: line (1-based, counted as
 *   lines_done counts them) and attempt (2 or 3); phase F28UP_PHASE_STREAM.
 * F28UP_PHASE_PORT_LOST: once, F28UP_STEP_ENDS, when a call finds its port gone.
 * port is the session's port name. The record lives for the callback only. fn NULL (the
 * default): no events. */
#define F28UP_STEP_RESEND 4
typedef struct f28up_session_event {
  const char* port;
  int phase;
  int step;
  int lines_done;
  int lines_total;
  int result;
  int line;      /* F28UP_STEP_RESEND: the line; else 0 */
  int attempt;   /* F28UP_STEP_RESEND: 2 or 3; else 0 */
} f28up_session_event;
typedef void (F28UP_CALL *f28up_session_event_fn)(const f28up_session_event* event, void* user);
/* Added in 1.3. */
F28UP_API void F28UP_CALL f28up_session_set_event_handler(f28up_session* s, f28up_session_event_fn fn, void* user);

/* Added in 1.3.
 * The stream's check before the start (on by default for a session; on: 1, off: 0): after
 * the last line a test frame shows whether the loader answered more often than it was
 * asked; then the flash is erased again and the image streamed once more, a test frame
 * after every line, and the stream succeeds only if that second stream was confirmed
 * throughout. The legacy exports never make this check. */
F28UP_API void F28UP_CALL f28up_session_set_check_before_start(f28up_session* s, int on);

/* Added in 1.3.
 * Stop: from any thread, also from a signal handler or a console control handler (it
 * only sets a lock-free flag). The running call of this session ends at its next safe
 * point (a wait at its next look, a stream between two lines; no further frame is
 * written) with F28UP_RESULT_STOPPED. The stop stays: a stop made while no call runs, or
 * after one stopped, makes every later call of the session return F28UP_RESULT_STOPPED at
 * once, until f28up_session_clear_stop forgets it. f28up_request_stop stops a running
 * session call too. */
F28UP_API void F28UP_CALL f28up_session_request_stop(f28up_session* s);
F28UP_API void F28UP_CALL f28up_session_clear_stop(f28up_session* s);

/* Added in 1.3.
 * The image: an enciphered image (the bytes of an image file, deciphered with the image
 * key in force), read once into the session and judged as the one-shot upgrade judges
 * it. It replaces the session's image; a refused one leaves the session without one.
 * The caller's bytes are copied and never read again. OK; F28UP_RESULT_IMAGE (not
 * whole, malformed, too long, the file did not open or is no regular file);
 * F28UP_RESULT_NO_DATA (no data record); F28UP_RESULT_NULL (image or path NULL). The
 * image exports' refusal messages are printed. Needs no open port. */
F28UP_API int F28UP_CALL f28up_session_load_image(f28up_session* s, const unsigned char* image, size_t size);
F28UP_API int F28UP_CALL f28up_session_load_image_file(f28up_session* s, const char* path);

/* Steps on the open port. Each returns F28UP_RESULT_NOT_OPEN when the port is not open
 * (nothing is sent), F28UP_RESULT_PORT_LOST when the port went away during it,
 * F28UP_RESULT_STOPPED when stopped, or its own results. Their frames and messages are
 * those of the legacy export of the same step. */
/* Added in 1.3.
 * The loader's test with a short wait: wait_ms clamped to 100-5000 and rounded up to
 * polls of 100 ms (as f28up_probe). OK: the loader answered; ACK: no answer or a refusal. */
F28UP_API int F28UP_CALL f28up_session_probe(f28up_session* s, int wait_ms);
/* Added in 1.3.
 * Stop sampling, then enter upgrade mode: the application's frames of stop_sample_api
 * and enter_update_api, each reply taken as soon as it is there within the same 500 ms
 * per attempt (a reply found when a wait ends still counts). OK; STOP_SAMPLING (the
 * stop was not confirmed; enter is not sent); ENTER_UPGRADE. */
F28UP_API int F28UP_CALL f28up_session_wake(f28up_session* s);
/* Added in 1.3.
 * Stop sampling, then read the version, replies taken as the wake takes them. OK with
 * digits[] filled (each 0-255); VERSION; NULL (digits NULL, nothing sent). */
F28UP_API int F28UP_CALL f28up_session_read_version(f28up_session* s, int digits[3]);
/* Added in 1.3.
 * The loader's test with its full wait (about 5 s without an answer): OK, ACK. */
F28UP_API int F28UP_CALL f28up_session_test(f28up_session* s);
/* Added in 1.3.
 * Unlock: password NULL or of 15 characters or fewer: the loaded image's password
 * (F28UP_RESULT_NO_IMAGE without an image); 32 hex characters: that password; any other
 * length: F28UP_RESULT_PASSWORD_LEN, nothing sent. OK, UNLOCK. */
F28UP_API int F28UP_CALL f28up_session_unlock(f28up_session* s, const char* password);
/* Added in 1.3.
 * Erase sector 0-7, or 15 for the back sectors: OK, ACK (also another selector: nothing sent). */
F28UP_API int F28UP_CALL f28up_session_erase(f28up_session* s, int sector);
/* Added in 1.3.
 * Programs every data record of the loaded image (with the check before the start when
 * it is on): OK, LINE, NO_IMAGE, BAUD (at 300 and 600 bit/s, nothing sent), ACK (the
 * check's second erase failed). */
F28UP_API int F28UP_CALL f28up_session_stream(f28up_session* s);
/* Added in 1.3.
 * The start-update frame and the wait for the completion report (about 2 minutes): OK, ACK. */
F28UP_API int F28UP_CALL f28up_session_start(f28up_session* s);

/* Added in 1.3.
 * The whole upgrade on the session's port (opened here if closed, and closed again at the
 * end; an open port is left open). Before the port is touched, in this order: the
 * password text (NULL or 15 characters or fewer: the image's password; 32 hex
 * characters; else PASSWORD_LEN), the bit rate (BAUD), then the image is loaded as
 * f28up_session_load_image(_file) loads it (the session's image from then on; image or
 * path NULL: the image already loaded, NO_IMAGE without one). Then the probe (150 ms);
 * the wake unless the loader answered it, and the full test; when the wake is not
 * confirmed, the full test and wake of the one-shot export; unlock, erase 15, stream
 * (with the check before the start when on), start. Results: those of the checks, the
 * load and the steps. */
F28UP_API int F28UP_CALL f28up_session_upgrade(f28up_session* s, const char* password,
                                              const unsigned char* image, size_t size);
F28UP_API int F28UP_CALL f28up_session_upgrade_file(f28up_session* s, const char* password, const char* path);

/* The session's last call, in one struct: every field is written. OK, or
 * F28UP_RESULT_NULL when either pointer is NULL. Before any call: all zero. */
typedef struct f28up_session_info {
  int result;            /* the last call's f28up_result */
  int phase;             /* F28UP_PHASE_* it ended in (0: none) */
  int has_ack;           /* 1: an acknowledgement came: */
  int ack_command;       /*   its command code */
  int ack_status;        /*   and status byte (0x0F success) */
  int port_lost;         /* 1: the port went away */
  int open_error;        /* the system's code of the last failed open (0 none; -1 no port name) */
  char open_error_text[128];
  long long bytes_heard; /* bytes the port brought from the device during the call */
  int has_version;       /* 1: version[] holds the digits read */
  int version[3];
  int lines_done;        /* the last stream's confirmed lines and its data records */
  int lines_total;
  int resends;           /* program lines sent again in the last stream */
} f28up_session_info;
/* Added in 1.3. */
F28UP_API int F28UP_CALL f28up_session_get_info(const f28up_session* s, f28up_session_info* out);

#ifdef __cplusplus
}  /* extern "C" */
#endif

/* ==== Legacy exports: the twelve exports and the additions of 1.0 to 1.2 ====
 *
 * Twelve exports plus the additions for hosts and tools (at the end). Every function
 * below (but file_decode2buf and the additions) names a serial port and a baud index,
 * opens the port for exclusive use, does its step, closes the port and returns an
 * integer result code. No port stays open between calls. Progress and error
 * messages are printed to the process's standard output.
 *
 * Port name: "COM3", "COM12" on Windows (names of 5 characters or more get the
 * "\\.\" device prefix); a device path such as "/dev/ttyUSB0" on Linux.
 *
 * Baud index: 0=300 1=600 2=1200 3=2400 4=4800 5=9600 6=14400 7=19200 8=38400
 * 9=57600 10=115200 bit/s; any other value gives 115200. Always 8N1, no flow control.
 * At 300 and 600 bit/s no program line can be confirmed in time: send_app_api,
 * upgraded_online_file and upgraded_online refuse those rates (-20) before they open
 * the port.
 *
 * Answers: every wait for the loader's acknowledgement keeps what each of its polls
 * read, so an answer that arrives in pieces is found. A wait ends as soon as its answer
 * is complete (six bytes from its header); without one it lasts its whole time, polls x
 * interval at least (bytes that begin no answer can stretch it, never shorten it). When
 * that time has run out, five bytes of an answer, through its status byte, are enough,
 * wherever among the bytes kept they arrived. Before the first copy of each
 * frame that awaits an answer, whatever already waits in the input is discarded, and
 * after a program line confirmed only at a resend the answers to its other copies are
 * awaited and dropped: a late answer never confirms the next frame.
 *
 * A lost port: when the system reports the device gone (a USB adapter pulled out, a
 * line hung up), the wait ends at its next poll with its step's failure code and one
 * message "serial port lost \r\n"; nothing more is written and the call ends (the
 * one-shot upgrade with -2 at the first test, no application is woken). The call then
 * reports F28UP_PHASE_PORT_LOST, and f28up_last_port_lost() gives 1 on its thread.
 *
 * Calling convention: cdecl (the caller removes the arguments).
 *
 * Threads and process-wide state:
 * - Every export runs on the caller's thread, returns when its step is done (minutes
 *   for a whole upgrade) and starts no thread of its own.
 * - Calls on different ports run at the same time on the host's threads, the image
 *   exports included: send_app_api, upgraded_online_file, upgraded_online,
 *   f28up_send_app_image and f28up_upgrade_image each
 *   stream from an image of their own call (one 409600-byte buffer per running call,
 *   released when it returns), so a gang of devices takes about as long as one.
 * - Calls on the same port wait for nothing: the second one fails to open the port
 *   (-9 or -19), which each call holds for exclusive use.
 * - The process-wide image buffer holds the last image file any of these exports
 *   loaded (whatever the load left, a file that did not open included; the images
 *   handed over in memory never touch it); a call with a null
 *   image path streams a whole copy of it. Loads are ordered: the buffer never holds
 *   a blend of two images, and is locked only while a load fills it or a call copies
 *   it. file_decode2buf touches only the caller's buffer.
 * - The image key (f28up_set_image_key) is process-wide; a change applies to the
 *   images loaded after it.
 * - The progress and event callbacks are process-wide, one of each. Registering is
 *   safe while other threads report; each report calls the registration it finds,
 *   on the thread of the reporting call. The progress callback names no port: with
 *   several ports at once, use the event callback. From inside a callback the image
 *   exports return -21 at once.
 * - Messages go to the process's standard output, one formatted print each: the
 *   messages of calls on several threads interleave line by line.
 */
/* ---- Result codes -------------------------------------------------------- */
#define F28UP_OK                 0   /* success (open_uart: 1; read_version_api: the version) */
#define F28UP_OPEN_UART_OK       1   /* open_uart: the port opened and accepted the settings */
/* -1: the application did not confirm that it stopped sampling; or streaming ran out
 *     of image text before any data record was sent (send_app_api, and the one-shot
 *     upgrade when its image would program no data record: it refuses such an image
 *     before it opens the port, "image file holds no data \r\n"). */
#define F28UP_ERR_STOP_SAMPLING  (-1)
#define F28UP_ERR_NO_DATA        (-1)
/* -2: the application did not confirm the switch to upgrade mode, or the upgrade
 *     loader still does not answer after it. */
#define F28UP_ERR_ENTER_UPGRADE  (-2)
/* -3: code-security unlock failed: no password in the image, refused, or no answer. */
#define F28UP_ERR_UNLOCK         (-3)
/* -5: a program line was not confirmed by the loader (send_app_api; the one-shot
 *     upgrade then sends no start-update frame and the device stays in its loader). */
#define F28UP_ERR_LINE           (-5)
/* -6: the image is unusable: the file could not be opened, a line of two or more
 *     characters does not begin with ':', or a record holds more than 32 data bytes;
 *     or it is not whole: the file is longer than the 409600-byte image buffer
 *     ("image file too long \r\n"), the text holds no end-of-file record (a record
 *     line whose type character, the 8th after ':', is '1'; the last line counts
 *     without its CR LF: "image file has no end record \r\n"), or the path names
 *     no regular file, such as a FIFO, a device or a folder, which is never opened
 *     ("image path is not a file \r\n"). send_app_api and the one-shot upgrade check
 *     the file before they open the port and the loaded text again before the unlock
 *     (one-shot) or the first program line; nothing is unlocked, erased or sent.
 *     A malformed line: "image file error, hex line = N \r\n"; a file that does not
 *     open: "image file open fail \r\n". A null path checks the image of an earlier
 *     load. */
#define F28UP_ERR_IMAGE          (-6)
/* -8: a required pointer argument is missing: the image of f28up_send_app_image and
 *     f28up_upgrade_image (refused before the port is opened); otherwise internal
 *     operations only. */
#define F28UP_ERR_NULL           (-8)
/* -9: opening the port failed (open_uart, read_version_api, stop_sample_api,
 *     enter_update_api, upgraded_online_file, upgraded_online). */
#define F28UP_ERR_OPEN           (-9)
/* -10: the upgrade loader did not acknowledge a command, acknowledged it with a
 *      failure status, or reported a failed update; also an erase selector other
 *      than 0-7 or 15 (nothing is sent then). */
#define F28UP_ERR_ACK            (-10)
/* -11: no version could be read (read_version_api). */
#define F28UP_ERR_VERSION        (-11)
/* -13: the password text has a wrong length (32 hex characters, or 15 or fewer to
 *      take the password from the image in the one-shot upgrade, which refuses any
 *      other length first of all, before the port is opened: "passwd len error\r\n"
 *      then "send CSM fail \r\n"). At most 33 characters of a text are read. */
#define F28UP_ERR_PASSWORD_LEN   (-13)
/* -16: a program line of more than 32 (or fewer than 0) data bytes (internal). */
#define F28UP_ERR_LINE_LEN       (-16)
/* -19: opening the port failed (send_test_api, send_csm_api, erase_flash_api,
 *      send_app_api, start_update_api); or the port object is not open. */
#define F28UP_ERR_OPEN2          (-19)
/* -20: the bit rate is too low for a program line and its acknowledgement to fit in
 *      one attempt's wait (baud index 0 and 1: 300 and 600 bit/s): send_app_api and
 *      the one-shot upgrade refuse it before they open the port
 *      ("baud rate too low for program lines \r\n"). */
#define F28UP_ERR_BAUD           (-20)
/* -21: an image export (send_app_api, upgraded_online_file, upgraded_online) was called
 *      from inside one of the library's callbacks, on the thread of the call that
 *      reports: refused at once, before anything else; neither the image nor any port
 *      is touched, and nothing is printed. */
#define F28UP_ERR_IN_CALLBACK    (-21)
/* -22: the call stopped at the host's request (f28up_request_stop) before its step was
 *      done. Any export that names a port. */
#define F28UP_ERR_STOPPED        (-22)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- How each function is described ---------------------------------------
 * Results are named by the codes above. "port" may be NULL in every export that names
 * one: NULL opens no port and gives the export's open-failure code (F28UP_ERR_OPEN or
 * F28UP_ERR_OPEN2). Every export that names a port may also return F28UP_ERR_STOPPED
 * (f28up_request_stop) and, when the device goes away mid-call, ends with its step's
 * failure code (see f28up_last_port_lost). Each addition to the twelve exports names
 * the version that added it. */

/* Opens and closes the port. F28UP_OPEN_UART_OK when it exists, is free and takes the
 * settings; F28UP_ERR_OPEN otherwise. */
F28UP_API int F28UP_CALL open_uart(const char* port, int baud);

/* Upgrade loader: the test command. Its answer ends the wait at once; without one the
 * wait lasts about 5 s (50 polls of 100 ms, at least that long; see f28up_probe for a
 * shorter wait). F28UP_OK, F28UP_ERR_ACK, F28UP_ERR_OPEN2. */
F28UP_API int F28UP_CALL send_test_api(const char* port, int baud);
/* Upgrade loader: erase sector 0-7, or 15 for the back sectors. F28UP_OK, F28UP_ERR_ACK
 * (also a selector out of range, nothing sent), F28UP_ERR_OPEN2. */
F28UP_API int F28UP_CALL erase_flash_api(const char* port, int baud, int sector);
/* Upgrade loader: start the update and wait for the loader's report of its end (the
 * report ends the wait at once; without one the wait lasts about 2 minutes).
 * F28UP_OK, F28UP_ERR_ACK, F28UP_ERR_OPEN2. */
F28UP_API int F28UP_CALL start_update_api(const char* port, int baud);

/* Application: stop sampling. F28UP_OK, F28UP_ERR_STOP_SAMPLING, F28UP_ERR_OPEN. */
F28UP_API int F28UP_CALL stop_sample_api(const char* port, int baud);
/* Application: stop sampling, then read the version: the version (0 or more) on
 * success; F28UP_ERR_VERSION, F28UP_ERR_OPEN. */
F28UP_API int F28UP_CALL read_version_api(const char* port, int baud);
/* Application: enter the upgrade loader. F28UP_OK, F28UP_ERR_ENTER_UPGRADE, F28UP_ERR_OPEN. */
F28UP_API int F28UP_CALL enter_update_api(const char* port, int baud);

/* Upgrade loader: unlock the code security module with 32 hex characters. password may
 * be NULL: NULL or a shorter text uses the library's default password; a longer one
 * gives F28UP_ERR_PASSWORD_LEN (at most 33 characters of it are read).
 * F28UP_OK, F28UP_ERR_UNLOCK, F28UP_ERR_PASSWORD_LEN, F28UP_ERR_OPEN2. */
F28UP_API int F28UP_CALL send_csm_api(const char* port, int baud, const char* password);

/* Load and decipher an image file, then program every data record. image_path may be
 * NULL: the image of an earlier load is streamed. An image that is not whole or is
 * malformed is refused (F28UP_ERR_IMAGE) before the port is opened.
 * F28UP_OK, F28UP_ERR_NO_DATA, F28UP_ERR_LINE, F28UP_ERR_IMAGE, F28UP_ERR_OPEN2,
 * F28UP_ERR_BAUD, F28UP_ERR_IN_CALLBACK. */
F28UP_API int F28UP_CALL send_app_api(const char* port, int baud, const char* image_path);

/* The whole upgrade: wake the loader, load the image, unlock, erase, program, start.
 * password may be NULL (as the empty text): a text of 15 characters or fewer takes the
 * password from the image. image_path may be NULL: the image of an earlier load.
 * Before the port is opened it checks, in this order, the password text's length
 * (F28UP_ERR_PASSWORD_LEN), the bit rate (F28UP_ERR_BAUD) and the image file
 * (F28UP_ERR_IMAGE, or F28UP_ERR_NO_DATA for an image without data records): a refused
 * call never touches the device.
 * F28UP_OK, F28UP_ERR_STOP_SAMPLING, F28UP_ERR_ENTER_UPGRADE, F28UP_ERR_UNLOCK,
 * F28UP_ERR_LINE, F28UP_ERR_IMAGE, F28UP_ERR_NO_DATA, F28UP_ERR_OPEN, F28UP_ERR_ACK,
 * F28UP_ERR_PASSWORD_LEN, F28UP_ERR_BAUD, F28UP_ERR_IN_CALLBACK. */
F28UP_API int F28UP_CALL upgraded_online_file(const char* port, int baud, const char* password,
                                              const char* image_path);
/* The same with the image file "Radava-Rozar.hex" of the current directory; the same
 * results. */
F28UP_API int F28UP_CALL upgraded_online(const char* port, int baud, const char* password);

/* ---- Additions for hosts and tools ---------------------------------------- */

/* Added in 1.0.
 * Called after each program line the loader confirmed, with the lines confirmed so far
 * and the number of data records of the image (send_app_api, upgraded_online_file,
 * upgraded_online, f28up_send_app_image, f28up_upgrade_image). Called on the thread of
 * the export; never after a failed line. callback may be NULL: reports stop. Hosts that
 * register nothing see no change. No result. */
typedef void (F28UP_CALL *f28up_progress_fn)(int lines_done, int lines_total, void* user);
F28UP_API void F28UP_CALL f28up_set_progress_callback(f28up_progress_fn callback, void* user);

/* Added in 1.1 (F28UP_PHASE_PORT_LOST added in 1.2).
 * Events: the phases a call goes through, for hosts that show what a device is doing
 * (several devices at once, a long wait). The callback receives one record per event,
 * on the thread of the export that reports it; the record lives for the call only.
 *   port:        the port name given to the reporting export
 *   phase:       F28UP_PHASE_*
 *   step:        F28UP_STEP_BEGINS, F28UP_STEP_ENDS, or F28UP_STEP_PROGRESS (a line of
 *                the stream was confirmed)
 *   lines_done, lines_total: the stream's confirmed lines and its data records (0
 *                outside the stream)
 *   result:      of an ending phase: its result code (F28UP_OK success); 0 otherwise
 * Test: the loader's test command (send_test_api, f28up_probe, the one-shot upgrade).
 * Wake: stop sampling, or enter upgrade mode. Unlock, Erase, Stream (every data
 * record), Start (the start-update frame), Completion (the wait for the loader's
 * completion report). Port lost: reported once, F28UP_STEP_ENDS only, when a call finds
 * its port gone (unplugged, hung up), after the phase that was running has ended; its
 * result is the call's result code. callback may be NULL: events stop. No result. */
#define F28UP_PHASE_TEST        1
#define F28UP_PHASE_WAKE        2
#define F28UP_PHASE_UNLOCK      3
#define F28UP_PHASE_ERASE       4
#define F28UP_PHASE_STREAM      5
#define F28UP_PHASE_START       6
#define F28UP_PHASE_COMPLETION  7
#define F28UP_PHASE_PORT_LOST   8   /* Added in 1.2 */
/* Added in 1.3. Reported once, F28UP_STEP_BEGINS only, by a stream that checks its
 * lines before the start (a library option, not yet chosen by any export) when the
 * loader answered more often than it was asked: the flash is erased again and the
 * image streamed once more with a test frame after every line; the Erase and Stream
 * phases that follow say how that went. lines_done, lines_total: the first stream's. */
#define F28UP_PHASE_RESTREAM    9
#define F28UP_STEP_BEGINS       1
#define F28UP_STEP_ENDS         2
#define F28UP_STEP_PROGRESS     3
typedef struct f28up_event {
  const char* port;
  int phase;
  int step;
  int lines_done;
  int lines_total;
  int result;
} f28up_event;
typedef void (F28UP_CALL *f28up_event_fn)(const f28up_event* event, void* user);
F28UP_API void F28UP_CALL f28up_set_event_callback(f28up_event_fn callback, void* user);

/* Added in 1.1.
 * Asks every call running in this process to stop at its next safe point, and returns
 * at once. A call never stops inside a frame: a wait ends at its next poll, a stream
 * between two lines, and no further frame is written; the call then closes its port
 * and returns F28UP_ERR_STOPPED, unless its step was already done. Calls that begin
 * after the request run as usual. It only moves a lock-free counter on, so it is safe
 * from a signal handler (SIGINT, SIGTERM) or a console control handler.
 * Stopping the completion wait only stops watching: the device already runs the
 * update it was given; read its version before doing anything else. No result. */
F28UP_API void F28UP_CALL f28up_request_stop(void);

/* Added in 1.1.
 * After a call, on the same thread: why its port did not open. Returns the system's
 * error code (errno on Linux: ENOENT no such port, EACCES permission, EWOULDBLOCK or
 * EBUSY held by another program, ENOTTY not a serial port; GetLastError on Windows:
 * ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (also: in use), ...), 0 when the last open
 * succeeded or none was made, -1 for a missing port name. text may be NULL; otherwise
 * it receives the system's short text (at most size - 1 characters and a NUL). */
F28UP_API int F28UP_CALL f28up_last_open_error(char* text, int size);

/* Added in 1.1.
 * After a call, on the same thread: the last acknowledgement the loader sent it, its
 * command code and status byte (0x0F success; any other value is the loader's refusal).
 * Returns 1 when the call received one, 0 when none came (*command and *status then
 * untouched). Either pointer may be NULL. */
F28UP_API int F28UP_CALL f28up_last_ack(int* command, int* status);

/* Added in 1.1.
 * After read_version_api, on the same thread: the version's three digits, each 0-255
 * (the export's d0*100 + d1*10 + d2 is ambiguous once a digit exceeds 9). Returns 1
 * when the call read a version, 0 otherwise (digits untouched). digits must not be
 * NULL (NULL returns 0). */
F28UP_API int F28UP_CALL f28up_last_version(int digits[3]);

/* Added in 1.0.
 * Replaces the image key for this process: 16 characters, each byte 0x01-0x7F.
 * Returns 1 when taken, 0 (key unchanged) otherwise. key must not be NULL (NULL
 * returns 0). The key is never printed. */
F28UP_API int F28UP_CALL f28up_set_image_key(const char* key);

/* Added in 1.1.
 * The library's version as text, "MAJOR.MINOR.PATCH": the version of the DLL's
 * VERSIONINFO, of libf28upgrade.so.MAJOR.MINOR.PATCH and of the packages. Libraries
 * of one major version serve every host built against an earlier one of it (the
 * soname is libf28upgrade.so.MAJOR). The text is static: never freed, never changed;
 * safe from any thread and before any other call. Never NULL. */
F28UP_API const char* F28UP_CALL f28up_version(void);

/* Added in 1.2.
 * send_app_api on an enciphered image held in memory (the bytes of an image file):
 * image points to size bytes. Before the port is opened the bytes are copied once into
 * the call's own image, deciphered there and checked as an image file is: size larger
 * than the 409600-byte image buffer ("image file too long \r\n"), no end-of-file record,
 * a malformed line, each F28UP_ERR_IMAGE with the file's message; the call never reads
 * the caller's bytes again, so they may change or be freed once the call has begun.
 * The process-wide image buffer (a null-path call's image) is left as it was.
 * image must not be NULL: NULL gives F28UP_ERR_NULL ("image null pointer \r\n"),
 * whatever size says. size 0 is an empty image: F28UP_ERR_IMAGE ("image file has no end
 * record \r\n"). Nothing is sent for either refusal and the port is never opened.
 * The messages are those of send_app_api, without the "File open" line.
 * F28UP_OK, F28UP_ERR_NO_DATA, F28UP_ERR_LINE, F28UP_ERR_IMAGE, F28UP_ERR_NULL,
 * F28UP_ERR_OPEN2, F28UP_ERR_BAUD, F28UP_ERR_IN_CALLBACK. */
F28UP_API int F28UP_CALL f28up_send_app_image(const char* port, int baud, const unsigned char* image,
                                              size_t size);

/* Added in 1.2.
 * upgraded_online_file on an enciphered image held in memory: the same sequence,
 * messages (without the "File open" line) and results. The checks made before the port
 * is opened come in this order: the password text's length, the bit rate, the image
 * (as f28up_send_app_image checks it, and an image without data records is refused
 * with F28UP_ERR_NO_DATA, "image file holds no data \r\n"). The bytes are copied once
 * into the call's own image before the port is opened and never read again; the
 * process-wide image buffer is left as it was. password may be NULL (as the empty
 * text: the image's password). image must not be NULL: NULL gives F28UP_ERR_NULL
 * ("image null pointer \r\n"); size 0 is an empty image: F28UP_ERR_NO_DATA.
 * F28UP_OK, F28UP_ERR_STOP_SAMPLING, F28UP_ERR_ENTER_UPGRADE, F28UP_ERR_UNLOCK,
 * F28UP_ERR_LINE, F28UP_ERR_IMAGE, F28UP_ERR_NO_DATA, F28UP_ERR_NULL, F28UP_ERR_OPEN,
 * F28UP_ERR_ACK, F28UP_ERR_PASSWORD_LEN, F28UP_ERR_BAUD, F28UP_ERR_IN_CALLBACK. */
F28UP_API int F28UP_CALL f28up_upgrade_image(const char* port, int baud, const char* password,
                                             const unsigned char* image, size_t size);

/* Added in 1.2.
 * Whether the upgrade loader answers, quickly: opens the port, sends one test frame
 * (the bytes of send_test_api's), awaits its answer (the answer ends the wait at once;
 * without one it lasts wait_ms, in whole polls), then closes the port. wait_ms is clamped to 100-5000 ms (5000 is send_test_api's own wait) and rounded
 * up to whole polls of 100 ms; 150 gives two polls. The messages and the event phase
 * (F28UP_PHASE_TEST) are send_test_api's. A host learns the device's state in about
 * 150 ms: F28UP_OK, the loader answered; F28UP_ERR_ACK, no answer in time or a refusal
 * (the device runs its application, or nothing answers); F28UP_ERR_OPEN2, the port
 * did not open (see f28up_last_open_error). */
F28UP_API int F28UP_CALL f28up_probe(const char* port, int baud, int wait_ms);

/* Added in 1.2.
 * After a call, on the same thread: 1 when it ended because its port was lost (the
 * device unplugged, the line hung up), 0 otherwise. Forgotten at the start of every
 * export that names a port; such a call also reports F28UP_PHASE_PORT_LOST once. */
F28UP_API int F28UP_CALL f28up_last_port_lost(void);

/* Added in 1.2.
 * After a call, on the same thread: how many bytes its port brought from the device,
 * answers or not (stale input the call discarded included), at most 2147483647; 0 when
 * none came or the port did not open. A failed step with 0 met a silent line; one with
 * bytes but no answer (f28up_last_ack gives 0) met bytes that were never answers, as a
 * wrong bit rate makes them. Forgotten at the start of every export that names a port. */
F28UP_API int F28UP_CALL f28up_last_bytes_heard(void);

#ifdef __cplusplus
}  /* extern "C" */

/* Deciphers an image file into the caller's buffer of at least 409600 bytes (of a
 * longer file its first 409600 bytes); the third argument is not read. true when the
 * file was opened; a path that names no regular file (a FIFO, a device, a folder) is
 * not opened. path and buffer must not be NULL (NULL returns false). A C++ function: on Windows it is exported as
 * ?file_decode2buf@@YA_NPAD0PAH@Z, on Linux as _Z15file_decode2bufPcS_Pi. */
F28UP_API bool F28UP_CALL file_decode2buf(char* path, char* buffer, int* unused);
#endif

#endif /* F28UPGRADE_H */
