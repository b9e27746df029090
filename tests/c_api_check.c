/* Compiled as C11 against the public header and linked with the shared
 * library: every exported family is reachable from C. */
#include <stdio.h>
#include <string.h>
#include <termios.h>

#include "ser_vela.h"

/* Does nothing; it exists so that a callback of this signature can go into the handler record from
   C. */
static void on_event(int id, int value, void *data) {
    (void)id;
    (void)value;
    (void)data;
}

static void on_link(ser_vela_board *board, int up, void *data) {
    (void)board;
    (void)up;
    (void)data;
}

int main(void) {
    /* Starts at a value that the failing open must overwrite with SER_SERIAL_ERROR for the check
       below to pass. */
    int status = 12345;
    ser_event_handler handler = {SER_HANDLER_CALLBACK, on_event, 0, 0, NULL};
    ser_event event;
    ser_mutex lock;
    int timeout = 0;

    if (strcmp(
            ser_vela_error_string(SER_TIMEOUT),
            "SER_TIMEOUT: Timeout occurred.  This could be due to a communication problem with the serial board.") !=
        0) {
        fprintf(stderr, "wrong message\n");
        return 1;
    }
    /* A path that does not exist must give a NULL board and report SER_SERIAL_ERROR through
       status. */
    if (ser_vela_open("/nonexistent/device", B9600, &status) != NULL ||
        status != SER_SERIAL_ERROR) {
        fprintf(stderr, "open of a missing device: status %d\n", status);
        return 1;
    }
    /* Each board call given a NULL board must return SER_INVALID_HANDLE. */
    if (ser_vela_set_event_handler(NULL, &handler) != SER_INVALID_HANDLE) return 1;
    if (ser_vela_set_reconnect(NULL, 1) != SER_INVALID_HANDLE ||
        ser_vela_link_state(NULL) != SER_INVALID_HANDLE)
        return 1;
    if (ser_vela_set_link_handler(NULL, on_link, NULL) != SER_INVALID_HANDLE) return 1;
    /* The event is taken by prewait before waiting, and released before it is destroyed, in that
       order. */
    if (ser_event_init(&event) != 0 || ser_event_prewait(&event) != 0) return 1;
    if (ser_event_wait(&event, &timeout) != 1) return 1; /* 0 ms: times out at once */
    if (ser_event_release(&event) != 0 || ser_event_destroy(&event) != 0) return 1;
    /* With a NULL time-out the mutex wait returns 0 on a fresh lock; the lock is released before
       destroy. */
    if (ser_mutex_init(&lock) != 0 || ser_mutex_wait(&lock, NULL) != 0) return 1;
    if (ser_mutex_release(&lock) != 0 || ser_mutex_destroy(&lock) != 0) return 1;
    puts("c api ok");
    return 0;
}
