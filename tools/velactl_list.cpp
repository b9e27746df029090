// velactl_list.cpp - serial devices from sysfs.

#include "velactl_list.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace velactl {

namespace fs = std::filesystem;

namespace {

// Attribute lines longer than this are cut to this many bytes.
constexpr size_t kAttributeMax = 256;

// The first line of a sysfs attribute, or empty when it cannot be read.
std::string read_attribute(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    // A missing file, an unreadable file and an empty file all give an empty string.
    if (!in || !std::getline(in, line)) return {};
    if (line.size() > kAttributeMax) line.resize(kAttributeMax);
    // getline has already removed the LF. This loop also strips any trailing CR or spaces.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
        line.pop_back();
    return line;
}

bool inside(const fs::path &dir, const fs::path &root) {
    // This is true only when root is a proper prefix of dir, compared path component by path
    // component. With root /sys/devices, the dir /sys/devices/pci0000:00 is inside, but
    // /sys/devices itself is not. The upward walks therefore stop before reaching the root.
    const auto [root_end, dir_at] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
    return root_end == root.end() && dir_at != dir.end();
}

// Serial-core devices (bus serial-base, drivers "port" and "ctrl") sit
// between a tty and the device of its real driver; they are skipped.
std::string driver_of(fs::path dir, const fs::path &devices_root) {
    std::error_code error;
    // The walk starts at the tty's device and moves to each parent in turn. A parent with no
    // driver link is passed over.
    for (; inside(dir, devices_root); dir = dir.parent_path()) {
        const fs::path driver = fs::canonical(dir / "driver", error);
        if (error) continue;
        // A canonical driver path like .../bus/serial-base/drivers/port has serial-base as its
        // grandparent directory's name, so the walk moves on to the next parent.
        if (driver.parent_path().parent_path().filename() == "serial-base") continue;
        // The driver's name is the last component of its canonical directory.
        return driver.filename();
    }
    return {};
}

// Fills the USB fields from the nearest parent that is a USB device.
void add_usb_parent(fs::path dir, const fs::path &devices_root, SerialDevice *device) {
    std::error_code error;
    for (; inside(dir, devices_root); dir = dir.parent_path()) {
        // The first directory that has idVendor is taken as the USB device. The return below makes
        // it the nearest one.
        if (!fs::exists(dir / "idVendor", error)) continue;
        device->usb = true;
        // If idProduct is unreadable, the result is "VENDOR:" with an empty product part.
        device->usb_id = read_attribute(dir / "idVendor") + ":" + read_attribute(dir / "idProduct");
        device->manufacturer = read_attribute(dir / "manufacturer");
        device->product = read_attribute(dir / "product");
        device->serial = read_attribute(dir / "serial");
        return;
    }
}

// Compares names with their runs of digits as numbers: ttyS2 < ttyS10.
bool natural_less(const std::string &a, const std::string &b) {
    // Trace for ttyS2 against ttyS10: the letters match until '2' meets '1'. Both are digits, so
    // the runs "2" and "10" are compared; length 1 < 2 gives true. Runs of equal length compare as
    // text, which matches numeric order. A leading zero makes a run longer, so "2" sorts before
    // "02".
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digits = std::isdigit(static_cast<unsigned char>(a[i])) != 0 &&
                            std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (!digits) {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
            continue;
        }
        const size_t a_start = i;
        const size_t b_start = j;
        while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])) != 0) ++i;
        while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j])) != 0) ++j;
        const std::string a_run = a.substr(a_start, i - a_start);
        const std::string b_run = b.substr(b_start, j - b_start);
        if (a_run.size() != b_run.size()) return a_run.size() < b_run.size();
        if (a_run != b_run) return a_run < b_run;
    }
    // When one name runs out, the name with fewer bytes left sorts first ("ttyS" before "ttyS0").
    // Equal remainders give false, which keeps the order strict.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<SerialDevice> list_serial_devices(const fs::path &sysfs_root) {
    std::vector<SerialDevice> devices;
    std::error_code error;
    // The root is made canonical so that it compares component by component with the canonical
    // device directories. If it cannot be resolved, the result is an empty list.
    const fs::path devices_root = fs::canonical(sysfs_root / "devices", error);
    if (error) return devices;
    std::error_code walk_error;
    fs::directory_iterator entry(sysfs_root / "class" / "tty", walk_error);
    // A walk error ends the loop but keeps the devices already gathered.
    for (; !walk_error && entry != fs::directory_iterator(); entry.increment(walk_error)) {
        // Entries without a device link are skipped, as are links that cannot be resolved.
        const fs::path device_dir = fs::canonical(entry->path() / "device", error);
        if (error) continue;
        const std::string type = read_attribute(entry->path() / "type");
        // An unreadable type comes back empty and is not "0", so that device is kept.
        if (type == "0") continue;
        SerialDevice device;
        device.path = "/dev/" + entry->path().filename().string();
        device.driver = driver_of(device_dir, devices_root);
        add_usb_parent(device_dir, devices_root, &device);
        devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(), [](const SerialDevice &a, const SerialDevice &b) {
        return natural_less(a.path, b.path);
    });
    return devices;
}

fs::path sysfs_root() {
    const char *root = std::getenv("VELACTL_SYSFS_ROOT");
    // An empty VELACTL_SYSFS_ROOT counts as unset.
    return root != nullptr && root[0] != '\0' ? fs::path(root) : fs::path("/sys");
}

}  // namespace velactl
