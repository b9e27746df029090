/*
 * read_ports.c - the C interface in a few calls: open a board, drive port 2,
 * read port 3, and wait for port 3 to change.
 *
 *   read_ports [DEVICE]        (default /dev/ttyS0)
 */
#include <stdio.h>
#include <termios.h>

#include <ser_vela.h>

enum { PORT3_CHANGED = 1 }; /* our own ID for changes of port 3 */

/* Prints the failure of `what` and returns 1, or returns 0 on success. */
static int failed(const char *what, int status) {
    if (status >= 0) return 0;
    fprintf(stderr, "%s: %s\n", what, ser_vela_error_string(status));
    return 1;
}

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "/dev/ttyS0";
    int status = SER_SUCCESS;
    ser_vela_board *board = ser_vela_open(device, B9600, &status);
    if (board == NULL) {
        fprintf(stderr, "open %s: %s\n", device, ser_vela_error_string(status));
        return 1;
    }

    int value = 0;
    int id = 0;
    const int watched[] = {PORT3_CHANGED};
    int rc =
        failed("port 2 as output", ser_vela_set_portmode(board, 2, SER_PROPERTY_DIRECTION, 1)) ||
        failed("write port 2", ser_vela_output_byte(board, 2, 0x5a)) ||
        failed("read port 3", ser_vela_input_byte(board, 3, &value));
    if (rc == 0) printf("port 3 reads 0x%02x\n", value);

    rc = rc || failed("watch port 3", ser_vela_register_event(board, 3, -1, PORT3_CHANGED));
    if (rc == 0) {
        id = ser_vela_wait_event(board, watched, 1, 5000, &value);
        if (id == SER_TIMEOUT)
            puts("port 3 did not change within 5 s");
        else if (!failed("wait for port 3", id))
            printf("port 3 changed to 0x%02x\n", value);
        else
            rc = 1;
    }

    ser_vela_close(board);
    return rc;
}
