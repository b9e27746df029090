// velactl_list.h - the serial devices of this machine, read from sysfs
// without opening any of them.
#ifndef VELACTL_LIST_H
#define VELACTL_LIST_H

#include <filesystem>
#include <string>
#include <vector>

namespace velactl {

struct SerialDevice {
    std::string path;          // /dev/NAME
    std::string driver;        // empty when no driver is bound
    bool usb = false;          // the fields below only for USB adapters
    std::string usb_id;        // vendor:product, "0403:6001"
    std::string manufacturer;  // each empty when the adapter does not say
    std::string product;
    std::string serial;
};

// The terminal devices under SYSFS_ROOT/class/tty that sit on hardware (they
// have a `device` link), without serial-core ports that report no UART
// (`type` 0), in natural order of their names (ttyS2 before ttyS10).
// A missing or unreadable tree gives an empty list.
std::vector<SerialDevice> list_serial_devices(const std::filesystem::path &sysfs_root);

// The sysfs root: $VELACTL_SYSFS_ROOT when set and not empty (tests feed a
// fake tree through it), else /sys.
std::filesystem::path sysfs_root();

}  // namespace velactl

#endif
