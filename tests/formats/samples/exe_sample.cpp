// Builds a two-node constant list, kFirst then kLast, each pairing a name with a function; Entry
// walks it from gHead, adding each function of x and the name's first character.
struct Node {
    const Node* next;
    const char* name;
    int (*fn)(int);
};
static int Twice(int x) {
    return 2 * x;
}
static int Thrice(int x) {
    return 3 * x;
}
extern const Node kLast;
const Node kLast = {nullptr, "last", Thrice};
const Node kFirst = {&kLast, "first", Twice};
// Volatile, so Entry must read the head from memory rather than assume kFirst.
const Node* volatile gHead = &kFirst;
// For x = 1 the sum is (2 + 'f') + (3 + 'l'), that is 104 + 111 = 215.
extern "C" int Entry(int x) {
    int sum = 0;
    for (const Node* n = gHead; n; n = n->next)
        sum += n->fn(x) + n->name[0];
    return sum;
}
