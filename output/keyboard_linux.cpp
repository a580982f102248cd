// The keyboard on Linux: the X server when there is a display, else the kernel's uinput, and a
// refusal that says what would work when neither can type (as on Wayland, where no program may
// type into another's window).
#include "output/keyboard_linux.hpp"

KeyboardOpening OpenKeyboard(const KeyboardSettings& settings,
                             const KeyboardEnvironment& environment) {
    KeyboardOpening opening;
    if (!environment.display.empty()) {
        // A display that cannot be typed into is said as it is: uinput would type with the
        // layout of whatever reads the device, not necessarily into the same session.
        opening.keyboard = OpenX11Keyboard(environment.display, settings, &opening.refusal);
        return opening;
    }
    if (!environment.waylandDisplay.empty()) {
        opening.refusal =
            "--type cannot type on Wayland (WAYLAND_DISPLAY is set, DISPLAY is not): Wayland "
            "lets no program type into another's window; pipe the number to wtype instead: "
            "nuvar-read-num --json | jq -r .serial_number | wtype -";
        return opening;
    }
    std::string failure;
    opening.keyboard = OpenUinputKeyboard(environment.uinputDevice, settings, &failure);
    if (!opening.keyboard) {
        opening.refusal =
            "--type has no keyboard to type with: there is no X display (DISPLAY "
            "is not set) and " +
            environment.uinputDevice + " cannot be opened for writing (" + failure +
            "); run it in the X session, or give its user write access to " +
            environment.uinputDevice +
            " (a udev rule such as KERNEL==\"uinput\", GROUP=\"input\", "
            "MODE=\"0660\", and the user in the group input)";
    }
    return opening;
}
