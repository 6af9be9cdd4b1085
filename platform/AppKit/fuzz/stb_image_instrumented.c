/* stb_image built into the artwork fuzzer, so that its decoders carry coverage too: the formats
 * other than PNG and JPEG reach it as they are, with no decoder of ours in front. */
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
