// The reading floor: how fast can the given files be read at all?  Reads
// every file with a plain getc_unlocked loop, counts the white-space
// separated tokens and prints the total.
//
//   floor FILE...

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: floor FILE...\n");
        return 1;
    }
    // Indexed by character + 1, so that EOF (-1) has a slot.
    static bool is_space[257];
    for (const char *p = " \t\n\v\f\r"; *p; p++)
        is_space[(unsigned char)*p + 1] = true;

    long long tokens = 0;
    for (int i = 1; i < argc; i++) {
        FILE *fp = fopen(argv[i], "r");
        if (!fp) {
            perror(argv[i]);
            return 1;
        }
        bool in_token = false;
        int c;
        while ((c = getc_unlocked(fp)) != EOF) {
            bool space = is_space[c + 1];
            tokens += !space && !in_token;
            in_token = !space;
        }
        fclose(fp);
    }
    printf("%lld\n", tokens);
    return 0;
}
