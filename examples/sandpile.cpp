// sandpile.cpp: an Abelian sandpile that writes a drawlog for quadrel. Grains fall one by one on
// the centre of a SIZE x SIZE lattice; a site holding 4 grains topples, giving one to each
// neighbour (grains that leave the edge are lost). A frame (the heights 0..3) every GRAINS grains.
//
//     sandpile OUT.drw [SIZE [FRAMES [GRAINS]]]       defaults: 100 60 200
//     quadrel -fOUT.drw -cexamples/sandpile_color.txt -e4 -s20
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: sandpile OUT.drw [SIZE [FRAMES [GRAINS]]]\n");
        return 2;
    }
    const int size = argc > 2 ? atoi(argv[2]) : 100;
    const int frames = argc > 3 ? atoi(argv[3]) : 60;
    const int grains = argc > 4 ? atoi(argv[4]) : 200;
    if (size < 1 || size > 4000 || frames < 0 || grains < 0) {
        fprintf(stderr, "sandpile: SIZE must be 1..4000, FRAMES and GRAINS not negative\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    std::vector<int> h((size_t)size * size, 0);
    std::vector<int> unstable;
    const int centre = (size / 2) * size + size / 2;
    std::vector<char> line((size_t)size * 2 + 1);
    for (int f = 0; f < frames; ++f) {
        for (int g = 0; g < grains; ++g) {
            if (++h[centre] < 4) continue;
            unstable.push_back(centre);
            // Relax: the final state does not depend on the order of the topplings.
            while (!unstable.empty()) {
                int k = unstable.back();
                unstable.pop_back();
                if (h[k] < 4) continue;
                int n = h[k] / 4;
                h[k] %= 4;
                int r = k / size, c = k % size;
                const int dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
                for (int d = 0; d < 4; ++d) {
                    int rr = r + dr[d], cc = c + dc[d];
                    if (rr < 0 || rr >= size || cc < 0 || cc >= size) continue;
                    int kk = rr * size + cc;
                    h[kk] += n;
                    if (h[kk] >= 4) unstable.push_back(kk);
                }
            }
        }
        for (int r = 0; r < size; ++r) {
            for (int c = 0; c < size; ++c) {
                line[2 * c] = (char)('0' + h[(size_t)r * size + c]);
                line[2 * c + 1] = ' ';
            }
            line[2 * size - 1] = '\n';
            fwrite(line.data(), 1, (size_t)size * 2, out);
        }
    }
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
