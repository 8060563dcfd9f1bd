// lenient_fuzz.cpp: fuzz target for the text stream's lenient syntax (txt_set_lenient): the same
// reads and the same properties as the text_stream target, against the reference's lenient mode
// in fz_ref.h. The input's first byte picks a memory or a file stream, its block size (tiny
// blocks cut every word, comment and exponent at a block boundary) and whether commas and
// semicolons separate; the next four seed the sequence of reads; the rest is the text. After
// every read the result, the value (bit for bit, against strtof on the span the syntax accepts,
// a D made an e), the end-of-file indicator and the position must equal the reference's.
#define FZ_LENIENT 1
#include "text_stream_fuzz.cpp"
