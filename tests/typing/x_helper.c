/* The X side of the typing tests, in plain Xlib:
 *   nuvar-x-helper record FILE     maps a window, takes the focus, prints "ready WINDOW" when it
 *                                  has it, and appends each character it receives (UTF-8, from
 *                                  Xutf8LookupString through Xlib's own input method) to FILE,
 *                                  until "finish" asks it to end
 *   nuvar-x-helper finish WINDOW   asks that window's recorder to end: the request comes after
 *                                  every key event that the server made before it
 *   nuvar-x-helper keymap          prints the core keyboard map and the modifier map
 *   nuvar-x-helper state           prints the locked layout group and the locked modifiers
 *   nuvar-x-helper caps on|off     locks or releases Caps Lock
 *   nuvar-x-helper group N         locks layout group N (0 the first)
 * Exit: 0, 1 on a failure (said on standard error), 2 for wrong arguments. */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kFinishAtom[] = "NUVAR_TYPING_TEST_FINISH";

static Display* Open(void) {
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "nuvar-x-helper: cannot open the display\n");
        exit(1);
    }
    return display;
}

static int Record(const char* path) {
    if (setlocale(LC_ALL, "") == NULL || !XSupportsLocale()) {
        fprintf(stderr, "nuvar-x-helper: Xlib does not support the locale %s\n",
                setlocale(LC_CTYPE, NULL));
        return 1;
    }
    XSetLocaleModifiers("@im=none");
    FILE* file = fopen(path, "ab");
    Display* display = Open();
    if (file == NULL) {
        perror(path);
        return 1;
    }
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    const Atom finish = XInternAtom(display, kFinishAtom, False);
    XIM im = XOpenIM(display, NULL, NULL, NULL);
    XIC ic = im == NULL ? NULL
                        : XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                    XNClientWindow, window, XNFocusWindow, window, NULL);
    if (ic == NULL) {
        fprintf(stderr, "nuvar-x-helper: no input method\n");
        return 1;
    }
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (XFilterEvent(&event, None)) {
            continue;
        }
        switch (event.type) {
            case MapNotify:
                XSetInputFocus(display, window, RevertToParent, CurrentTime);
                break;
            case FocusIn:
                printf("ready 0x%lx\n", (unsigned long)window);
                fflush(stdout);
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case KeyPress: {
                char text[64];
                KeySym keysym = NoSymbol;
                Status status = 0;
                const int length =
                    Xutf8LookupString(ic, &event.xkey, text, sizeof text - 1, &keysym, &status);
                if (length > 0 && (status == XLookupChars || status == XLookupBoth)) {
                    fwrite(text, 1, (size_t)length, file);
                    fflush(file);
                }
                break;
            }
            case ClientMessage:
                if (event.xclient.message_type == finish) {
                    fclose(file);
                    XCloseDisplay(display);
                    return 0;
                }
                break;
            default:
                break;
        }
    }
}

static int Finish(const char* window) {
    Display* display = Open();
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window)strtoul(window, NULL, 0);
    event.xclient.message_type = XInternAtom(display, kFinishAtom, False);
    event.xclient.format = 32;
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}

static int Keymap(void) {
    Display* display = Open();
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    int per = 0;
    KeySym* keysyms = XGetKeyboardMapping(display, (KeyCode)first, last - first + 1, &per);
    for (int keycode = first; keycode <= last; ++keycode) {
        printf("%d:", keycode);
        for (int level = 0; level < per; ++level) {
            printf(" %lx", (unsigned long)keysyms[(keycode - first) * per + level]);
        }
        printf("\n");
    }
    XFree(keysyms);
    XModifierKeymap* modifiers = XGetModifierMapping(display);
    for (int row = 0; row < 8; ++row) {
        printf("modifier %d:", row);
        for (int index = 0; index < modifiers->max_keypermod; ++index) {
            printf(" %d", modifiers->modifiermap[row * modifiers->max_keypermod + index]);
        }
        printf("\n");
    }
    XFreeModifiermap(modifiers);
    XCloseDisplay(display);
    return 0;
}

static int State(void) {
    Display* display = Open();
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
        fprintf(stderr, "nuvar-x-helper: no XKB state\n");
        return 1;
    }
    printf("group %u locked modifiers 0x%x\n", state.locked_group, state.locked_mods);
    XCloseDisplay(display);
    return 0;
}

static int Lock(const char* what, const char* value) {
    Display* display = Open();
    Bool done = False;
    if (strcmp(what, "caps") == 0) {
        done = XkbLockModifiers(display, XkbUseCoreKbd, LockMask,
                                strcmp(value, "on") == 0 ? LockMask : 0);
    } else {
        done = XkbLockGroup(display, XkbUseCoreKbd, (unsigned)atoi(value));
    }
    XSync(display, False);
    XCloseDisplay(display);
    return done ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "record") == 0) {
        return Record(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "finish") == 0) {
        return Finish(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "keymap") == 0) {
        return Keymap();
    }
    if (argc == 2 && strcmp(argv[1], "state") == 0) {
        return State();
    }
    if (argc == 3 && (strcmp(argv[1], "caps") == 0 || strcmp(argv[1], "group") == 0)) {
        return Lock(argv[1], argv[2]);
    }
    fprintf(stderr,
            "usage: nuvar-x-helper record FILE | finish WINDOW | keymap | state | "
            "caps on|off | group N\n");
    return 2;
}
