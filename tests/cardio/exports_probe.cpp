// Links the card I/O library without calling it: the exported names must be there anyway.
int main() {
    return 0;
}
