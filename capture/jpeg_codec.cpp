/*
 * Converts JPEG bytes to an 8-bit BGR picture and back through libjpeg-turbo. Both directions
 * attach an ErrorJump to the library's info struct before any other library call, so a fatal error
 * lands at the setjmp of the running call with its text in message. Decoding then returns false
 * with that text, while encoding throws it. No state is kept between calls.
 */
#include "capture/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace capture {
namespace {

// The library reports a fatal error through error_exit, which must not
// return: it jumps back to the call that started the work. Warnings (data
// that ends early, a bad marker the decoder steps over) are not printed.
struct ErrorJump {
    // Must stay the first member: jump_on_error gets a pointer to mgr and casts it to the whole
    // ErrorJump.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jump_on_error(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorJump*>(info->err);
    (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

void say_nothing(j_common_ptr) {}

void init_errors(ErrorJump& e) {
    jpeg_std_error(&e.mgr);
    e.mgr.error_exit = jump_on_error;
    e.mgr.output_message = say_nothing;
    e.message[0] = '\0';
}

// The decode itself, kept free of objects with destructors: a jump out of
// the library skips no C++ clean-up.
bool decode_into(jpeg_decompress_struct& info, ErrorJump& errors, const std::uint8_t* data, std::size_t size,
                 cv::Mat& bgr, int reduce) {
    // Set before the first library call, since jpeg_create_decompress can itself fail and jump.
    if (setjmp(errors.jump) != 0) return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (info.num_components != 3 && info.num_components != 1) {
        std::snprintf(errors.message, sizeof errors.message, "a JPEG image of %d colour components",
                      info.num_components);
        return false;
    }
    info.out_color_space = JCS_EXT_BGR;
    info.dct_method = JDCT_ISLOW;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned int>(reduce);
    jpeg_start_decompress(&info);
    // The output size is read after jpeg_start_decompress, which settles it and rounds up: a width
    // of 1001 with reduce 2 gives 501 columns.
    const int rows = static_cast<int>(info.output_height);
    const int cols = static_cast<int>(info.output_width);
    bgr.create(rows, cols, CV_8UC3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row[4];
        int n = 0;
        // Offers up to four rows, stopping at the last one: 10 rows go as 0-3, 4-7 and 8-9 when
        // every batch is filled. The library may deliver fewer, so the next batch starts from
        // output_scanline.
        for (; n < 4 && static_cast<int>(info.output_scanline) + n < rows; ++n)
            row[n] = bgr.ptr<JSAMPLE>(static_cast<int>(info.output_scanline) + n);
        jpeg_read_scanlines(&info, row, static_cast<JDIMENSION>(n));
    }
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

bool decode_jpeg_bgr(const std::uint8_t* data, std::size_t size, cv::Mat& bgr, std::string& error, int reduce) {
    if (reduce != 1 && reduce != 2 && reduce != 4 && reduce != 8)
        throw std::invalid_argument("a JPEG image is reduced by 1, 2, 4 or 8, not " + std::to_string(reduce));
    if (data == nullptr || size < 4) {
        error = "no JPEG image (" + std::to_string(size) + " bytes)";
        return false;
    }
    // Zeroed so that jpeg_destroy_decompress finds no memory manager, and does nothing, if
    // creation failed before setting one up.
    jpeg_decompress_struct info{};
    ErrorJump errors{};
    init_errors(errors);
    info.err = &errors.mgr;
    const bool ok = decode_into(info, errors, data, size, bgr, reduce);
    jpeg_destroy_decompress(&info);
    if (!ok) error = errors.message;
    return ok;
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality, ChromaSampling sampling) {
    if (bgr.type() != CV_8UC3 || bgr.empty()) throw std::invalid_argument("encode_jpeg takes an 8-bit BGR picture");
    jpeg_compress_struct info{};
    ErrorJump errors{};
    init_errors(errors);
    info.err = &errors.mgr;
    // Null makes jpeg_mem_dest allocate the buffer with malloc, and freeing it is left to this
    // function.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        throw std::runtime_error(std::string("JPEG encoding failed: ") + errors.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Chroma stays at 1x1, so the luma factors set the ratio: 2x2 gives 4:2:0, 2x1 gives 4:2:2 and
    // 1x1 gives 4:4:4. This must follow jpeg_set_defaults, which writes factors of its own.
    info.comp_info[0].h_samp_factor = sampling == ChromaSampling::k444 ? 1 : 2;
    info.comp_info[0].v_samp_factor = sampling == ChromaSampling::k420 ? 2 : 1;
    for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(bgr.ptr<JSAMPLE>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last bytes and stores the final out and out_size, so the copy must come after
    // it.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(out, out + out_size);
    std::free(out);
    return bytes;
}

}  // namespace capture
