// A program with nothing of its own, built and linked like the tool: whatever it exports comes
// from the toolchain (in a sanitizer build, the sanitizer runtime's interceptors).
int main() {
    return 0;
}
