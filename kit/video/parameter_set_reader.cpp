/*
 * Walks the fields of a sequence parameter set in bitstream order until the picture size and
 * cropping window are known, then stops. Each entry point checks the unit type, strips the header,
 * removes the emulation-prevention bytes and hands the rest to a BitReader. Fields of no interest
 * must still be read or skipped with their exact length, because every later field's position
 * depends on them. Read failures are sticky and yield zeros, so most steps go unchecked and the
 * final dimension check turns a failure into an empty result.
 */
#include "kit/video/parameter_set_reader.hpp"

#include <limits>

namespace velmor::video {
namespace {

// Reads bits most significant first; once a read runs past the end every later read fails as well.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 1) | bit();
        }
        return value;
    }

    std::uint32_t bit() {
        // position_ counts bits and stays at or below the total, which also keeps the subtraction
        // in skip() from wrapping.
        if (!ok_ || position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1U;
        ++position_;
        return value;
    }

    void skip(std::size_t count) {
        if (!ok_ || count > bytes_.size() * 8 - position_) {
            ok_ = false;
            return;
        }
        position_ += count;
    }

    // Unsigned Exp-Golomb; values beyond 32 bits are refused.
    std::uint32_t ue() {
        // Counts the zeros before the first 1 bit, then reads that many more bits. For 00101 there
        // are two zeros, so the value is (4 - 1) + 1 = 4. A 32nd zero fails the reader, which also
        // keeps the shifts in range.
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) {
            return 0;
        }
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            ok_ = false;
            return 0;
        }
        return static_cast<std::uint32_t>(value);
    }

    std::int64_t se() {
        // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
        // The sum is made in 64 bits so that adding 1 cannot wrap.
        const std::uint32_t code = ue();
        return (code & 1U) ? static_cast<std::int64_t>((std::uint64_t{code} + 1) / 2)
                           : -static_cast<std::int64_t>(code / 2);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// The sizes arrive as 64-bit values so that cropping can take them to zero or below without
// wrapping; such sizes are refused here, as are those that do not fit 32 bits.
std::optional<PictureDimensions> checkedDimensions(std::int64_t width, std::int64_t height, bool ok) {
    if (!ok || width < 1 || height < 1 || width > std::numeric_limits<std::int32_t>::max() ||
        height > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return PictureDimensions{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

// Only moves the reader past the list. The values still have to be computed, because once next
// becomes 0 no further deltas are stored and reading more would misplace all later fields.
void skipH264ScalingList(BitReader& reader, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        if (next != 0) {
            // The second modulo brings negative sums back into 0 to 255: 8 - 10 = -2 becomes 254.
            next = ((last + reader.se()) % 256 + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// These profiles carry the chroma format, bit depth and scaling fields; for other profiles the
// 4:2:0 default stays in force.
bool isHighProfile(std::uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<std::uint8_t> ParameterSetReader::unescaped(std::span<const std::uint8_t> unit) {
    std::vector<std::uint8_t> out;
    out.reserve(unit.size());
    int zeros = 0;
    for (const std::uint8_t byte : unit) {
        if (zeros >= 2 && byte == 0x03) {
            // The count restarts after a removed byte, so 00 00 03 00 00 03 loses both 03 bytes.
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

std::optional<PictureDimensions> ParameterSetReader::h264Dimensions(std::span<const std::uint8_t> sps) {
    if (sps.empty() || (sps[0] & 0x1F) != 7) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> rbsp = unescaped(sps.subspan(1));
    BitReader r(rbsp);
    const std::uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    std::uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    if (isHighProfile(profile)) {
        chromaFormat = r.ue();
        if (chromaFormat > 3) {
            return std::nullopt;
        }
        if (chromaFormat == 3) {
            separateColourPlanes = r.bit() != 0;
        }
        r.ue();     // bit depth luma
        r.ue();     // bit depth chroma
        r.skip(1);  // qpprime_y_zero_transform_bypass
        if (r.bit() != 0) {
            // 4:4:4 has 12 possible lists instead of 8; the first six hold 16 entries and the
            // others 64.
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && r.ok(); ++i) {
                if (r.bit() != 0) {
                    skipH264ScalingList(r, i < 6 ? 16 : 64);
                }
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        // The range check bounds the loop below, and the ok() test ends it early once the data
        // runs out.
        if (cycle > 255) {
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) {
            r.se();
        }
    } else if (pocType > 2) {
        return std::nullopt;
    }
    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps_in_frame_num_value_allowed
    // The stream stores the count minus one; widening before the addition keeps the largest value
    // from wrapping to 0.
    const std::int64_t widthInMbs = std::int64_t{r.ue()} + 1;
    const std::int64_t heightInMapUnits = std::int64_t{r.ue()} + 1;
    const bool frameMbsOnly = r.bit() != 0;
    if (!frameMbsOnly) {
        r.skip(1);
    }
    r.skip(1);  // direct_8x8_inference
    std::int64_t width = widthInMbs * 16;
    // Without frame-only coding a map unit covers two macroblock rows, hence the doubling.
    std::int64_t height = (frameMbsOnly ? 1 : 2) * heightInMapUnits * 16;
    if (r.bit() != 0) {
        // Each declarator is evaluated before the next, so the four reads follow stream order.
        const std::int64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        const std::uint32_t arrayType = separateColourPlanes ? 0 : chromaFormat;
        const std::int64_t unitX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
        // Crop offsets count chroma sample units, doubled vertically when fields are allowed. A
        // frame-only 4:2:0 stream with 68 map units is 1088 rows high, and a bottom offset of 4
        // removes 2 * 4 rows to give 1080.
        const std::int64_t unitY = (arrayType == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
        width -= unitX * (left + right);
        height -= unitY * (top + bottom);
    }
    return checkedDimensions(width, height, r.ok());
}

std::optional<PictureDimensions> ParameterSetReader::hevcDimensions(std::span<const std::uint8_t> sps) {
    if (sps.size() < 2 || ((sps[0] >> 1) & 0x3F) != 33) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> rbsp = unescaped(sps.subspan(2));
    BitReader r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    const std::uint32_t subLayers = r.bits(3);
    r.skip(1);   // temporal_id_nesting
    r.skip(96);  // general profile, tier and level
    // The three-bit count is at most 7, so eight entries suffice. All flags come before the data
    // they announce and have to be kept until then.
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bit() != 0;
        levelPresent[i] = r.bit() != 0;
    }
    if (subLayers > 0) {
        // When sub-layers exist, their flag pairs are padded to eight pairs: two sub-layers use 4
        // bits and 12 more are skipped.
        r.skip(2 * (8 - subLayers));
    }
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) {
            r.skip(88);
        }
        if (levelPresent[i]) {
            r.skip(8);
        }
    }
    r.ue();  // sps_seq_parameter_set_id
    const std::uint32_t chromaFormat = r.ue();
    if (chromaFormat > 3) {
        return std::nullopt;
    }
    bool separateColourPlanes = false;
    if (chromaFormat == 3) {
        separateColourPlanes = r.bit() != 0;
    }
    std::int64_t width = r.ue();
    std::int64_t height = r.ue();
    if (r.bit() != 0) {
        const std::int64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        // HEVC stores the size in luma samples, but the window offsets still count chroma units:
        // 1088 rows in 4:2:0 with a bottom offset of 4 give 1080.
        const bool subsampledX = !separateColourPlanes && (chromaFormat == 1 || chromaFormat == 2);
        const bool subsampledY = !separateColourPlanes && chromaFormat == 1;
        width -= (subsampledX ? 2 : 1) * (left + right);
        height -= (subsampledY ? 2 : 1) * (top + bottom);
    }
    return checkedDimensions(width, height, r.ok());
}

}  // namespace velmor::video
