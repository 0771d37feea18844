/*
 * Compiles URL patterns as the URL Pattern standard describes and tests URLs against them. A
 * constructor string is split into component texts by ConstructorStringParser, or given directly
 * as a UrlPatternInit, and completed from a base URL by process_init. Each of the eight components
 * is then tokenized, parsed into Parts whose fixed text is canonicalised through the URL setters,
 * and compiled by Component into a literal test, a prefix test or a regular expression. Regular
 * expressions go through RegexParser and RegexCompiler into a RegexProgram, which RegexMatcher
 * runs on a per-thread MatchState. Errors thrown as PatternError become failed Results at the
 * public entry points.
 */
#include "support/url_pattern.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <iterator>
#include <span>

#include "support/url.h"
#include "support/utf8.h"

namespace tavrin {
namespace {

// Compilation follows the standard's algorithms, which "throw" from deep inside; this carries the
// message out to the public entry points, which turn it into an error result.
struct PatternError {
  // Holds only the reason. The public entry points add the "URL pattern" prefix and, where they
  // have it, the quoted pattern.
  std::string message;
};

// Every compile-time failure in this file leaves through here. Only the catch blocks in
// parse_constructor_string, compile(UrlPatternInit) and exec(UrlPatternInit) stop it, so any new
// caller of the throwing helpers must run beneath one of them.
[[noreturn]] void throw_error(std::string message) { throw PatternError{std::move(message)}; }

// Wraps text in double quotes for messages. Quotes inside the text are not escaped.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// ---- Code points -----------------------------------------------------------------------------



bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Lowercases A–Z only and passes every other byte through, UTF-8 continuation bytes included. That
// is why each case-insensitive comparison in this file folds ASCII letters alone.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte after ASCII lowercasing, with the length check first. "ABC" against "abc"
// is true; "abc" against "ab" is false without entering the loop.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Group names are identifiers: ID_Start / ID_Continue of Unicode 15.0 (DerivedCoreProperties),
// beyond ASCII; the continue table lists only what is not already a start character.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Sorted by first and free of overlaps, which the binary search in in_ranges needs. ASCII is
// decided separately in is_id_start, so the table holds only code points above 0x7F.
constexpr CodePointRange kIdStartNonAscii[] = {
    {0xAA,0xAA},{0xB5,0xB5},{0xBA,0xBA},{0xC0,0xD6},{0xD8,0xF6},{0xF8,0x2C1},{0x2C6,0x2D1},
    {0x2E0,0x2E4},{0x2EC,0x2EC},{0x2EE,0x2EE},{0x370,0x374},{0x376,0x377},{0x37A,0x37D},{0x37F,0x37F},
    {0x386,0x386},{0x388,0x38A},{0x38C,0x38C},{0x38E,0x3A1},{0x3A3,0x3F5},{0x3F7,0x481},{0x48A,0x52F},
    {0x531,0x556},{0x559,0x559},{0x560,0x588},{0x5D0,0x5EA},{0x5EF,0x5F2},{0x620,0x64A},{0x66E,0x66F},
    {0x671,0x6D3},{0x6D5,0x6D5},{0x6E5,0x6E6},{0x6EE,0x6EF},{0x6FA,0x6FC},{0x6FF,0x6FF},{0x710,0x710},
    {0x712,0x72F},{0x74D,0x7A5},{0x7B1,0x7B1},{0x7CA,0x7EA},{0x7F4,0x7F5},{0x7FA,0x7FA},{0x800,0x815},
    {0x81A,0x81A},{0x824,0x824},{0x828,0x828},{0x840,0x858},{0x860,0x86A},{0x870,0x887},{0x889,0x88E},
    {0x8A0,0x8C9},{0x904,0x939},{0x93D,0x93D},{0x950,0x950},{0x958,0x961},{0x971,0x980},{0x985,0x98C},
    {0x98F,0x990},{0x993,0x9A8},{0x9AA,0x9B0},{0x9B2,0x9B2},{0x9B6,0x9B9},{0x9BD,0x9BD},{0x9CE,0x9CE},
    {0x9DC,0x9DD},{0x9DF,0x9E1},{0x9F0,0x9F1},{0x9FC,0x9FC},{0xA05,0xA0A},{0xA0F,0xA10},{0xA13,0xA28},
    {0xA2A,0xA30},{0xA32,0xA33},{0xA35,0xA36},{0xA38,0xA39},{0xA59,0xA5C},{0xA5E,0xA5E},{0xA72,0xA74},
    {0xA85,0xA8D},{0xA8F,0xA91},{0xA93,0xAA8},{0xAAA,0xAB0},{0xAB2,0xAB3},{0xAB5,0xAB9},{0xABD,0xABD},
    {0xAD0,0xAD0},{0xAE0,0xAE1},{0xAF9,0xAF9},{0xB05,0xB0C},{0xB0F,0xB10},{0xB13,0xB28},{0xB2A,0xB30},
    {0xB32,0xB33},{0xB35,0xB39},{0xB3D,0xB3D},{0xB5C,0xB5D},{0xB5F,0xB61},{0xB71,0xB71},{0xB83,0xB83},
    {0xB85,0xB8A},{0xB8E,0xB90},{0xB92,0xB95},{0xB99,0xB9A},{0xB9C,0xB9C},{0xB9E,0xB9F},{0xBA3,0xBA4},
    {0xBA8,0xBAA},{0xBAE,0xBB9},{0xBD0,0xBD0},{0xC05,0xC0C},{0xC0E,0xC10},{0xC12,0xC28},{0xC2A,0xC39},
    {0xC3D,0xC3D},{0xC58,0xC5A},{0xC5D,0xC5D},{0xC60,0xC61},{0xC80,0xC80},{0xC85,0xC8C},{0xC8E,0xC90},
    {0xC92,0xCA8},{0xCAA,0xCB3},{0xCB5,0xCB9},{0xCBD,0xCBD},{0xCDD,0xCDE},{0xCE0,0xCE1},{0xCF1,0xCF2},
    {0xD04,0xD0C},{0xD0E,0xD10},{0xD12,0xD3A},{0xD3D,0xD3D},{0xD4E,0xD4E},{0xD54,0xD56},{0xD5F,0xD61},
    {0xD7A,0xD7F},{0xD85,0xD96},{0xD9A,0xDB1},{0xDB3,0xDBB},{0xDBD,0xDBD},{0xDC0,0xDC6},{0xE01,0xE30},
    {0xE32,0xE33},{0xE40,0xE46},{0xE81,0xE82},{0xE84,0xE84},{0xE86,0xE8A},{0xE8C,0xEA3},{0xEA5,0xEA5},
    {0xEA7,0xEB0},{0xEB2,0xEB3},{0xEBD,0xEBD},{0xEC0,0xEC4},{0xEC6,0xEC6},{0xEDC,0xEDF},{0xF00,0xF00},
    {0xF40,0xF47},{0xF49,0xF6C},{0xF88,0xF8C},{0x1000,0x102A},{0x103F,0x103F},{0x1050,0x1055},
    {0x105A,0x105D},{0x1061,0x1061},{0x1065,0x1066},{0x106E,0x1070},{0x1075,0x1081},{0x108E,0x108E},
    {0x10A0,0x10C5},{0x10C7,0x10C7},{0x10CD,0x10CD},{0x10D0,0x10FA},{0x10FC,0x1248},{0x124A,0x124D},
    {0x1250,0x1256},{0x1258,0x1258},{0x125A,0x125D},{0x1260,0x1288},{0x128A,0x128D},{0x1290,0x12B0},
    {0x12B2,0x12B5},{0x12B8,0x12BE},{0x12C0,0x12C0},{0x12C2,0x12C5},{0x12C8,0x12D6},{0x12D8,0x1310},
    {0x1312,0x1315},{0x1318,0x135A},{0x1380,0x138F},{0x13A0,0x13F5},{0x13F8,0x13FD},{0x1401,0x166C},
    {0x166F,0x167F},{0x1681,0x169A},{0x16A0,0x16EA},{0x16EE,0x16F8},{0x1700,0x1711},{0x171F,0x1731},
    {0x1740,0x1751},{0x1760,0x176C},{0x176E,0x1770},{0x1780,0x17B3},{0x17D7,0x17D7},{0x17DC,0x17DC},
    {0x1820,0x1878},{0x1880,0x18A8},{0x18AA,0x18AA},{0x18B0,0x18F5},{0x1900,0x191E},{0x1950,0x196D},
    {0x1970,0x1974},{0x1980,0x19AB},{0x19B0,0x19C9},{0x1A00,0x1A16},{0x1A20,0x1A54},{0x1AA7,0x1AA7},
    {0x1B05,0x1B33},{0x1B45,0x1B4C},{0x1B83,0x1BA0},{0x1BAE,0x1BAF},{0x1BBA,0x1BE5},{0x1C00,0x1C23},
    {0x1C4D,0x1C4F},{0x1C5A,0x1C7D},{0x1C80,0x1C88},{0x1C90,0x1CBA},{0x1CBD,0x1CBF},{0x1CE9,0x1CEC},
    {0x1CEE,0x1CF3},{0x1CF5,0x1CF6},{0x1CFA,0x1CFA},{0x1D00,0x1DBF},{0x1E00,0x1F15},{0x1F18,0x1F1D},
    {0x1F20,0x1F45},{0x1F48,0x1F4D},{0x1F50,0x1F57},{0x1F59,0x1F59},{0x1F5B,0x1F5B},{0x1F5D,0x1F5D},
    {0x1F5F,0x1F7D},{0x1F80,0x1FB4},{0x1FB6,0x1FBC},{0x1FBE,0x1FBE},{0x1FC2,0x1FC4},{0x1FC6,0x1FCC},
    {0x1FD0,0x1FD3},{0x1FD6,0x1FDB},{0x1FE0,0x1FEC},{0x1FF2,0x1FF4},{0x1FF6,0x1FFC},{0x2071,0x2071},
    {0x207F,0x207F},{0x2090,0x209C},{0x2102,0x2102},{0x2107,0x2107},{0x210A,0x2113},{0x2115,0x2115},
    {0x2118,0x211D},{0x2124,0x2124},{0x2126,0x2126},{0x2128,0x2128},{0x212A,0x2139},{0x213C,0x213F},
    {0x2145,0x2149},{0x214E,0x214E},{0x2160,0x2188},{0x2C00,0x2CE4},{0x2CEB,0x2CEE},{0x2CF2,0x2CF3},
    {0x2D00,0x2D25},{0x2D27,0x2D27},{0x2D2D,0x2D2D},{0x2D30,0x2D67},{0x2D6F,0x2D6F},{0x2D80,0x2D96},
    {0x2DA0,0x2DA6},{0x2DA8,0x2DAE},{0x2DB0,0x2DB6},{0x2DB8,0x2DBE},{0x2DC0,0x2DC6},{0x2DC8,0x2DCE},
    {0x2DD0,0x2DD6},{0x2DD8,0x2DDE},{0x3005,0x3007},{0x3021,0x3029},{0x3031,0x3035},{0x3038,0x303C},
    {0x3041,0x3096},{0x309B,0x309F},{0x30A1,0x30FA},{0x30FC,0x30FF},{0x3105,0x312F},{0x3131,0x318E},
    {0x31A0,0x31BF},{0x31F0,0x31FF},{0x3400,0x4DBF},{0x4E00,0xA48C},{0xA4D0,0xA4FD},{0xA500,0xA60C},
    {0xA610,0xA61F},{0xA62A,0xA62B},{0xA640,0xA66E},{0xA67F,0xA69D},{0xA6A0,0xA6EF},{0xA717,0xA71F},
    {0xA722,0xA788},{0xA78B,0xA7CA},{0xA7D0,0xA7D1},{0xA7D3,0xA7D3},{0xA7D5,0xA7D9},{0xA7F2,0xA801},
    {0xA803,0xA805},{0xA807,0xA80A},{0xA80C,0xA822},{0xA840,0xA873},{0xA882,0xA8B3},{0xA8F2,0xA8F7},
    {0xA8FB,0xA8FB},{0xA8FD,0xA8FE},{0xA90A,0xA925},{0xA930,0xA946},{0xA960,0xA97C},{0xA984,0xA9B2},
    {0xA9CF,0xA9CF},{0xA9E0,0xA9E4},{0xA9E6,0xA9EF},{0xA9FA,0xA9FE},{0xAA00,0xAA28},{0xAA40,0xAA42},
    {0xAA44,0xAA4B},{0xAA60,0xAA76},{0xAA7A,0xAA7A},{0xAA7E,0xAAAF},{0xAAB1,0xAAB1},{0xAAB5,0xAAB6},
    {0xAAB9,0xAABD},{0xAAC0,0xAAC0},{0xAAC2,0xAAC2},{0xAADB,0xAADD},{0xAAE0,0xAAEA},{0xAAF2,0xAAF4},
    {0xAB01,0xAB06},{0xAB09,0xAB0E},{0xAB11,0xAB16},{0xAB20,0xAB26},{0xAB28,0xAB2E},{0xAB30,0xAB5A},
    {0xAB5C,0xAB69},{0xAB70,0xABE2},{0xAC00,0xD7A3},{0xD7B0,0xD7C6},{0xD7CB,0xD7FB},{0xF900,0xFA6D},
    {0xFA70,0xFAD9},{0xFB00,0xFB06},{0xFB13,0xFB17},{0xFB1D,0xFB1D},{0xFB1F,0xFB28},{0xFB2A,0xFB36},
    {0xFB38,0xFB3C},{0xFB3E,0xFB3E},{0xFB40,0xFB41},{0xFB43,0xFB44},{0xFB46,0xFBB1},{0xFBD3,0xFD3D},
    {0xFD50,0xFD8F},{0xFD92,0xFDC7},{0xFDF0,0xFDFB},{0xFE70,0xFE74},{0xFE76,0xFEFC},{0xFF21,0xFF3A},
    {0xFF41,0xFF5A},{0xFF66,0xFFBE},{0xFFC2,0xFFC7},{0xFFCA,0xFFCF},{0xFFD2,0xFFD7},{0xFFDA,0xFFDC},
    {0x10000,0x1000B},{0x1000D,0x10026},{0x10028,0x1003A},{0x1003C,0x1003D},{0x1003F,0x1004D},
    {0x10050,0x1005D},{0x10080,0x100FA},{0x10140,0x10174},{0x10280,0x1029C},{0x102A0,0x102D0},
    {0x10300,0x1031F},{0x1032D,0x1034A},{0x10350,0x10375},{0x10380,0x1039D},{0x103A0,0x103C3},
    {0x103C8,0x103CF},{0x103D1,0x103D5},{0x10400,0x1049D},{0x104B0,0x104D3},{0x104D8,0x104FB},
    {0x10500,0x10527},{0x10530,0x10563},{0x10570,0x1057A},{0x1057C,0x1058A},{0x1058C,0x10592},
    {0x10594,0x10595},{0x10597,0x105A1},{0x105A3,0x105B1},{0x105B3,0x105B9},{0x105BB,0x105BC},
    {0x10600,0x10736},{0x10740,0x10755},{0x10760,0x10767},{0x10780,0x10785},{0x10787,0x107B0},
    {0x107B2,0x107BA},{0x10800,0x10805},{0x10808,0x10808},{0x1080A,0x10835},{0x10837,0x10838},
    {0x1083C,0x1083C},{0x1083F,0x10855},{0x10860,0x10876},{0x10880,0x1089E},{0x108E0,0x108F2},
    {0x108F4,0x108F5},{0x10900,0x10915},{0x10920,0x10939},{0x10980,0x109B7},{0x109BE,0x109BF},
    {0x10A00,0x10A00},{0x10A10,0x10A13},{0x10A15,0x10A17},{0x10A19,0x10A35},{0x10A60,0x10A7C},
    {0x10A80,0x10A9C},{0x10AC0,0x10AC7},{0x10AC9,0x10AE4},{0x10B00,0x10B35},{0x10B40,0x10B55},
    {0x10B60,0x10B72},{0x10B80,0x10B91},{0x10C00,0x10C48},{0x10C80,0x10CB2},{0x10CC0,0x10CF2},
    {0x10D00,0x10D23},{0x10E80,0x10EA9},{0x10EB0,0x10EB1},{0x10F00,0x10F1C},{0x10F27,0x10F27},
    {0x10F30,0x10F45},{0x10F70,0x10F81},{0x10FB0,0x10FC4},{0x10FE0,0x10FF6},{0x11003,0x11037},
    {0x11071,0x11072},{0x11075,0x11075},{0x11083,0x110AF},{0x110D0,0x110E8},{0x11103,0x11126},
    {0x11144,0x11144},{0x11147,0x11147},{0x11150,0x11172},{0x11176,0x11176},{0x11183,0x111B2},
    {0x111C1,0x111C4},{0x111DA,0x111DA},{0x111DC,0x111DC},{0x11200,0x11211},{0x11213,0x1122B},
    {0x1123F,0x11240},{0x11280,0x11286},{0x11288,0x11288},{0x1128A,0x1128D},{0x1128F,0x1129D},
    {0x1129F,0x112A8},{0x112B0,0x112DE},{0x11305,0x1130C},{0x1130F,0x11310},{0x11313,0x11328},
    {0x1132A,0x11330},{0x11332,0x11333},{0x11335,0x11339},{0x1133D,0x1133D},{0x11350,0x11350},
    {0x1135D,0x11361},{0x11400,0x11434},{0x11447,0x1144A},{0x1145F,0x11461},{0x11480,0x114AF},
    {0x114C4,0x114C5},{0x114C7,0x114C7},{0x11580,0x115AE},{0x115D8,0x115DB},{0x11600,0x1162F},
    {0x11644,0x11644},{0x11680,0x116AA},{0x116B8,0x116B8},{0x11700,0x1171A},{0x11740,0x11746},
    {0x11800,0x1182B},{0x118A0,0x118DF},{0x118FF,0x11906},{0x11909,0x11909},{0x1190C,0x11913},
    {0x11915,0x11916},{0x11918,0x1192F},{0x1193F,0x1193F},{0x11941,0x11941},{0x119A0,0x119A7},
    {0x119AA,0x119D0},{0x119E1,0x119E1},{0x119E3,0x119E3},{0x11A00,0x11A00},{0x11A0B,0x11A32},
    {0x11A3A,0x11A3A},{0x11A50,0x11A50},{0x11A5C,0x11A89},{0x11A9D,0x11A9D},{0x11AB0,0x11AF8},
    {0x11C00,0x11C08},{0x11C0A,0x11C2E},{0x11C40,0x11C40},{0x11C72,0x11C8F},{0x11D00,0x11D06},
    {0x11D08,0x11D09},{0x11D0B,0x11D30},{0x11D46,0x11D46},{0x11D60,0x11D65},{0x11D67,0x11D68},
    {0x11D6A,0x11D89},{0x11D98,0x11D98},{0x11EE0,0x11EF2},{0x11F02,0x11F02},{0x11F04,0x11F10},
    {0x11F12,0x11F33},{0x11FB0,0x11FB0},{0x12000,0x12399},{0x12400,0x1246E},{0x12480,0x12543},
    {0x12F90,0x12FF0},{0x13000,0x1342F},{0x13441,0x13446},{0x14400,0x14646},{0x16800,0x16A38},
    {0x16A40,0x16A5E},{0x16A70,0x16ABE},{0x16AD0,0x16AED},{0x16B00,0x16B2F},{0x16B40,0x16B43},
    {0x16B63,0x16B77},{0x16B7D,0x16B8F},{0x16E40,0x16E7F},{0x16F00,0x16F4A},{0x16F50,0x16F50},
    {0x16F93,0x16F9F},{0x16FE0,0x16FE1},{0x16FE3,0x16FE3},{0x17000,0x187F7},{0x18800,0x18CD5},
    {0x18D00,0x18D08},{0x1AFF0,0x1AFF3},{0x1AFF5,0x1AFFB},{0x1AFFD,0x1AFFE},{0x1B000,0x1B122},
    {0x1B132,0x1B132},{0x1B150,0x1B152},{0x1B155,0x1B155},{0x1B164,0x1B167},{0x1B170,0x1B2FB},
    {0x1BC00,0x1BC6A},{0x1BC70,0x1BC7C},{0x1BC80,0x1BC88},{0x1BC90,0x1BC99},{0x1D400,0x1D454},
    {0x1D456,0x1D49C},{0x1D49E,0x1D49F},{0x1D4A2,0x1D4A2},{0x1D4A5,0x1D4A6},{0x1D4A9,0x1D4AC},
    {0x1D4AE,0x1D4B9},{0x1D4BB,0x1D4BB},{0x1D4BD,0x1D4C3},{0x1D4C5,0x1D505},{0x1D507,0x1D50A},
    {0x1D50D,0x1D514},{0x1D516,0x1D51C},{0x1D51E,0x1D539},{0x1D53B,0x1D53E},{0x1D540,0x1D544},
    {0x1D546,0x1D546},{0x1D54A,0x1D550},{0x1D552,0x1D6A5},{0x1D6A8,0x1D6C0},{0x1D6C2,0x1D6DA},
    {0x1D6DC,0x1D6FA},{0x1D6FC,0x1D714},{0x1D716,0x1D734},{0x1D736,0x1D74E},{0x1D750,0x1D76E},
    {0x1D770,0x1D788},{0x1D78A,0x1D7A8},{0x1D7AA,0x1D7C2},{0x1D7C4,0x1D7CB},{0x1DF00,0x1DF1E},
    {0x1DF25,0x1DF2A},{0x1E030,0x1E06D},{0x1E100,0x1E12C},{0x1E137,0x1E13D},{0x1E14E,0x1E14E},
    {0x1E290,0x1E2AD},{0x1E2C0,0x1E2EB},{0x1E4D0,0x1E4EB},{0x1E7E0,0x1E7E6},{0x1E7E8,0x1E7EB},
    {0x1E7ED,0x1E7EE},{0x1E7F0,0x1E7FE},{0x1E800,0x1E8C4},{0x1E900,0x1E943},{0x1E94B,0x1E94B},
    {0x1EE00,0x1EE03},{0x1EE05,0x1EE1F},{0x1EE21,0x1EE22},{0x1EE24,0x1EE24},{0x1EE27,0x1EE27},
    {0x1EE29,0x1EE32},{0x1EE34,0x1EE37},{0x1EE39,0x1EE39},{0x1EE3B,0x1EE3B},{0x1EE42,0x1EE42},
    {0x1EE47,0x1EE47},{0x1EE49,0x1EE49},{0x1EE4B,0x1EE4B},{0x1EE4D,0x1EE4F},{0x1EE51,0x1EE52},
    {0x1EE54,0x1EE54},{0x1EE57,0x1EE57},{0x1EE59,0x1EE59},{0x1EE5B,0x1EE5B},{0x1EE5D,0x1EE5D},
    {0x1EE5F,0x1EE5F},{0x1EE61,0x1EE62},{0x1EE64,0x1EE64},{0x1EE67,0x1EE6A},{0x1EE6C,0x1EE72},
    {0x1EE74,0x1EE77},{0x1EE79,0x1EE7C},{0x1EE7E,0x1EE7E},{0x1EE80,0x1EE89},{0x1EE8B,0x1EE9B},
    {0x1EEA1,0x1EEA3},{0x1EEA5,0x1EEA9},{0x1EEAB,0x1EEBB},{0x20000,0x2A6DF},{0x2A700,0x2B739},
    {0x2B740,0x2B81D},{0x2B820,0x2CEA1},{0x2CEB0,0x2EBE0},{0x2F800,0x2FA1D},{0x30000,0x3134A},
    {0x31350,0x323AF}
};
// Consulted only after kIdStartNonAscii has failed, in is_id_continue, so it need not repeat start
// characters. It too must stay sorted and free of overlaps.
constexpr CodePointRange kIdContinueOnlyNonAscii[] = {
    {0xB7,0xB7},{0x300,0x36F},{0x387,0x387},{0x483,0x487},{0x591,0x5BD},{0x5BF,0x5BF},{0x5C1,0x5C2},
    {0x5C4,0x5C5},{0x5C7,0x5C7},{0x610,0x61A},{0x64B,0x669},{0x670,0x670},{0x6D6,0x6DC},{0x6DF,0x6E4},
    {0x6E7,0x6E8},{0x6EA,0x6ED},{0x6F0,0x6F9},{0x711,0x711},{0x730,0x74A},{0x7A6,0x7B0},{0x7C0,0x7C9},
    {0x7EB,0x7F3},{0x7FD,0x7FD},{0x816,0x819},{0x81B,0x823},{0x825,0x827},{0x829,0x82D},{0x859,0x85B},
    {0x898,0x89F},{0x8CA,0x8E1},{0x8E3,0x903},{0x93A,0x93C},{0x93E,0x94F},{0x951,0x957},{0x962,0x963},
    {0x966,0x96F},{0x981,0x983},{0x9BC,0x9BC},{0x9BE,0x9C4},{0x9C7,0x9C8},{0x9CB,0x9CD},{0x9D7,0x9D7},
    {0x9E2,0x9E3},{0x9E6,0x9EF},{0x9FE,0x9FE},{0xA01,0xA03},{0xA3C,0xA3C},{0xA3E,0xA42},{0xA47,0xA48},
    {0xA4B,0xA4D},{0xA51,0xA51},{0xA66,0xA71},{0xA75,0xA75},{0xA81,0xA83},{0xABC,0xABC},{0xABE,0xAC5},
    {0xAC7,0xAC9},{0xACB,0xACD},{0xAE2,0xAE3},{0xAE6,0xAEF},{0xAFA,0xAFF},{0xB01,0xB03},{0xB3C,0xB3C},
    {0xB3E,0xB44},{0xB47,0xB48},{0xB4B,0xB4D},{0xB55,0xB57},{0xB62,0xB63},{0xB66,0xB6F},{0xB82,0xB82},
    {0xBBE,0xBC2},{0xBC6,0xBC8},{0xBCA,0xBCD},{0xBD7,0xBD7},{0xBE6,0xBEF},{0xC00,0xC04},{0xC3C,0xC3C},
    {0xC3E,0xC44},{0xC46,0xC48},{0xC4A,0xC4D},{0xC55,0xC56},{0xC62,0xC63},{0xC66,0xC6F},{0xC81,0xC83},
    {0xCBC,0xCBC},{0xCBE,0xCC4},{0xCC6,0xCC8},{0xCCA,0xCCD},{0xCD5,0xCD6},{0xCE2,0xCE3},{0xCE6,0xCEF},
    {0xCF3,0xCF3},{0xD00,0xD03},{0xD3B,0xD3C},{0xD3E,0xD44},{0xD46,0xD48},{0xD4A,0xD4D},{0xD57,0xD57},
    {0xD62,0xD63},{0xD66,0xD6F},{0xD81,0xD83},{0xDCA,0xDCA},{0xDCF,0xDD4},{0xDD6,0xDD6},{0xDD8,0xDDF},
    {0xDE6,0xDEF},{0xDF2,0xDF3},{0xE31,0xE31},{0xE34,0xE3A},{0xE47,0xE4E},{0xE50,0xE59},{0xEB1,0xEB1},
    {0xEB4,0xEBC},{0xEC8,0xECE},{0xED0,0xED9},{0xF18,0xF19},{0xF20,0xF29},{0xF35,0xF35},{0xF37,0xF37},
    {0xF39,0xF39},{0xF3E,0xF3F},{0xF71,0xF84},{0xF86,0xF87},{0xF8D,0xF97},{0xF99,0xFBC},{0xFC6,0xFC6},
    {0x102B,0x103E},{0x1040,0x1049},{0x1056,0x1059},{0x105E,0x1060},{0x1062,0x1064},{0x1067,0x106D},
    {0x1071,0x1074},{0x1082,0x108D},{0x108F,0x109D},{0x135D,0x135F},{0x1369,0x1371},{0x1712,0x1715},
    {0x1732,0x1734},{0x1752,0x1753},{0x1772,0x1773},{0x17B4,0x17D3},{0x17DD,0x17DD},{0x17E0,0x17E9},
    {0x180B,0x180D},{0x180F,0x1819},{0x18A9,0x18A9},{0x1920,0x192B},{0x1930,0x193B},{0x1946,0x194F},
    {0x19D0,0x19DA},{0x1A17,0x1A1B},{0x1A55,0x1A5E},{0x1A60,0x1A7C},{0x1A7F,0x1A89},{0x1A90,0x1A99},
    {0x1AB0,0x1ABD},{0x1ABF,0x1ACE},{0x1B00,0x1B04},{0x1B34,0x1B44},{0x1B50,0x1B59},{0x1B6B,0x1B73},
    {0x1B80,0x1B82},{0x1BA1,0x1BAD},{0x1BB0,0x1BB9},{0x1BE6,0x1BF3},{0x1C24,0x1C37},{0x1C40,0x1C49},
    {0x1C50,0x1C59},{0x1CD0,0x1CD2},{0x1CD4,0x1CE8},{0x1CED,0x1CED},{0x1CF4,0x1CF4},{0x1CF7,0x1CF9},
    {0x1DC0,0x1DFF},{0x203F,0x2040},{0x2054,0x2054},{0x20D0,0x20DC},{0x20E1,0x20E1},{0x20E5,0x20F0},
    {0x2CEF,0x2CF1},{0x2D7F,0x2D7F},{0x2DE0,0x2DFF},{0x302A,0x302F},{0x3099,0x309A},{0xA620,0xA629},
    {0xA66F,0xA66F},{0xA674,0xA67D},{0xA69E,0xA69F},{0xA6F0,0xA6F1},{0xA802,0xA802},{0xA806,0xA806},
    {0xA80B,0xA80B},{0xA823,0xA827},{0xA82C,0xA82C},{0xA880,0xA881},{0xA8B4,0xA8C5},{0xA8D0,0xA8D9},
    {0xA8E0,0xA8F1},{0xA8FF,0xA909},{0xA926,0xA92D},{0xA947,0xA953},{0xA980,0xA983},{0xA9B3,0xA9C0},
    {0xA9D0,0xA9D9},{0xA9E5,0xA9E5},{0xA9F0,0xA9F9},{0xAA29,0xAA36},{0xAA43,0xAA43},{0xAA4C,0xAA4D},
    {0xAA50,0xAA59},{0xAA7B,0xAA7D},{0xAAB0,0xAAB0},{0xAAB2,0xAAB4},{0xAAB7,0xAAB8},{0xAABE,0xAABF},
    {0xAAC1,0xAAC1},{0xAAEB,0xAAEF},{0xAAF5,0xAAF6},{0xABE3,0xABEA},{0xABEC,0xABED},{0xABF0,0xABF9},
    {0xFB1E,0xFB1E},{0xFE00,0xFE0F},{0xFE20,0xFE2F},{0xFE33,0xFE34},{0xFE4D,0xFE4F},{0xFF10,0xFF19},
    {0xFF3F,0xFF3F},{0x101FD,0x101FD},{0x102E0,0x102E0},{0x10376,0x1037A},{0x104A0,0x104A9},
    {0x10A01,0x10A03},{0x10A05,0x10A06},{0x10A0C,0x10A0F},{0x10A38,0x10A3A},{0x10A3F,0x10A3F},
    {0x10AE5,0x10AE6},{0x10D24,0x10D27},{0x10D30,0x10D39},{0x10EAB,0x10EAC},{0x10EFD,0x10EFF},
    {0x10F46,0x10F50},{0x10F82,0x10F85},{0x11000,0x11002},{0x11038,0x11046},{0x11066,0x11070},
    {0x11073,0x11074},{0x1107F,0x11082},{0x110B0,0x110BA},{0x110C2,0x110C2},{0x110F0,0x110F9},
    {0x11100,0x11102},{0x11127,0x11134},{0x11136,0x1113F},{0x11145,0x11146},{0x11173,0x11173},
    {0x11180,0x11182},{0x111B3,0x111C0},{0x111C9,0x111CC},{0x111CE,0x111D9},{0x1122C,0x11237},
    {0x1123E,0x1123E},{0x11241,0x11241},{0x112DF,0x112EA},{0x112F0,0x112F9},{0x11300,0x11303},
    {0x1133B,0x1133C},{0x1133E,0x11344},{0x11347,0x11348},{0x1134B,0x1134D},{0x11357,0x11357},
    {0x11362,0x11363},{0x11366,0x1136C},{0x11370,0x11374},{0x11435,0x11446},{0x11450,0x11459},
    {0x1145E,0x1145E},{0x114B0,0x114C3},{0x114D0,0x114D9},{0x115AF,0x115B5},{0x115B8,0x115C0},
    {0x115DC,0x115DD},{0x11630,0x11640},{0x11650,0x11659},{0x116AB,0x116B7},{0x116C0,0x116C9},
    {0x1171D,0x1172B},{0x11730,0x11739},{0x1182C,0x1183A},{0x118E0,0x118E9},{0x11930,0x11935},
    {0x11937,0x11938},{0x1193B,0x1193E},{0x11940,0x11940},{0x11942,0x11943},{0x11950,0x11959},
    {0x119D1,0x119D7},{0x119DA,0x119E0},{0x119E4,0x119E4},{0x11A01,0x11A0A},{0x11A33,0x11A39},
    {0x11A3B,0x11A3E},{0x11A47,0x11A47},{0x11A51,0x11A5B},{0x11A8A,0x11A99},{0x11C2F,0x11C36},
    {0x11C38,0x11C3F},{0x11C50,0x11C59},{0x11C92,0x11CA7},{0x11CA9,0x11CB6},{0x11D31,0x11D36},
    {0x11D3A,0x11D3A},{0x11D3C,0x11D3D},{0x11D3F,0x11D45},{0x11D47,0x11D47},{0x11D50,0x11D59},
    {0x11D8A,0x11D8E},{0x11D90,0x11D91},{0x11D93,0x11D97},{0x11DA0,0x11DA9},{0x11EF3,0x11EF6},
    {0x11F00,0x11F01},{0x11F03,0x11F03},{0x11F34,0x11F3A},{0x11F3E,0x11F42},{0x11F50,0x11F59},
    {0x13440,0x13440},{0x13447,0x13455},{0x16A60,0x16A69},{0x16AC0,0x16AC9},{0x16AF0,0x16AF4},
    {0x16B30,0x16B36},{0x16B50,0x16B59},{0x16F4F,0x16F4F},{0x16F51,0x16F87},{0x16F8F,0x16F92},
    {0x16FE4,0x16FE4},{0x16FF0,0x16FF1},{0x1BC9D,0x1BC9E},{0x1CF00,0x1CF2D},{0x1CF30,0x1CF46},
    {0x1D165,0x1D169},{0x1D16D,0x1D172},{0x1D17B,0x1D182},{0x1D185,0x1D18B},{0x1D1AA,0x1D1AD},
    {0x1D242,0x1D244},{0x1D7CE,0x1D7FF},{0x1DA00,0x1DA36},{0x1DA3B,0x1DA6C},{0x1DA75,0x1DA75},
    {0x1DA84,0x1DA84},{0x1DA9B,0x1DA9F},{0x1DAA1,0x1DAAF},{0x1E000,0x1E006},{0x1E008,0x1E018},
    {0x1E01B,0x1E021},{0x1E023,0x1E024},{0x1E026,0x1E02A},{0x1E08F,0x1E08F},{0x1E130,0x1E136},
    {0x1E140,0x1E149},{0x1E2AE,0x1E2AE},{0x1E2EC,0x1E2F9},{0x1E4EC,0x1E4F9},{0x1E8D0,0x1E8D6},
    {0x1E944,0x1E94A},{0x1E950,0x1E959},{0x1FBF0,0x1FBF9},{0xE0100,0xE01EF}
};

// upper_bound finds the first range that starts after c, so only the range before it can contain
// c. With neighbouring ranges {0xC0,0xD6} and {0xD8,0xF6}, c = 0xD7 lands after the first range,
// but 0xD7 > 0xD6, so the result is false.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// Below 0x80 only letters start an identifier. The '$' and '_' that group names also allow are
// added by is_valid_name_code_point.
bool is_id_start(char32_t c) { return c < 0x80 ? is_ascii_alpha(c) : in_ranges(kIdStartNonAscii, c); }

// Below 0x80 this adds digits and '_' to letters. Above it, a code point continues an identifier
// if it is in either table.
bool is_id_continue(char32_t c) {
  if (c < 0x80) return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_';
  return in_ranges(kIdStartNonAscii, c) || in_ranges(kIdContinueOnlyNonAscii, c);
}

// Decides where a ":name" token ends. ":a1" names "a1", while ":1a" has no name at all, because a
// digit fails the first-character rule. U+200C and U+200D are allowed after the first character.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (first) return is_id_start(c) || c == '$' || c == '_';
  return is_id_continue(c) || c == '$' || c == 0x200C || c == 0x200D;
}

// ---- Tokenizer -------------------------------------------------------------------------------

enum class TokenType : std::uint8_t { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// value views the string given to tokenize, so tokens are only usable while that string lives.
// Both parsers here use their tokens during a call that has the input in scope.
struct Token {
  TokenType type;
  std::size_t index;       // byte offset in the input
  std::string_view value;  // views the input
};

// Strict throws at the first bad character and is used for component patterns. Lenient turns the
// bad text into an InvalidChar token and goes on; constructor strings use it because their pieces
// are later parsed strictly one by one.
enum class TokenizePolicy { Strict, Lenient };

// Offsets are bytes rather than code points; every comparison the algorithm makes against the
// input length concerns an ASCII character, so the two agree.
std::vector<Token> tokenize(std::string_view input, TokenizePolicy policy) {
  std::vector<Token> tokens;
  // index is where the current token starts. next_index is one past the code point last decoded,
  // so code_point and next_index always move together.
  std::size_t index = 0;
  std::size_t next_index = 0;
  char32_t code_point = 0;

  // Decodes the UTF-8 code point at next_index and advances past it, whatever its byte length.
  auto get_next = [&] {
    const CodePoint decoded = decode_utf8_at(input, next_index);
    code_point = decoded.value;
    next_index += decoded.length;
  };
  auto seek_and_get_next = [&](std::size_t at) {
    next_index = at;
    get_next();
  };
  // The token is recorded at index (the token's first byte), not at value_position, so a Name
  // token's offset is its ':' and an EscapedChar's is its backslash. index then jumps to
  // next_position. For example, ":id" gives a Name token with index 0 and value "id".
  auto add = [&](TokenType type, std::size_t next_position, std::size_t value_position, std::size_t value_length) {
    tokens.push_back({type, index, input.substr(value_position, value_length)});
    index = next_position;
  };
  auto add_with_default_length = [&](TokenType type, std::size_t next_position, std::size_t value_position) {
    add(type, next_position, value_position, next_position - value_position);
  };
  // The value spans exactly the code point just decoded, one to four bytes.
  auto add_default = [&](TokenType type) { add_with_default_length(type, next_index, index); };
  // In lenient mode the text from value_position to next_position becomes an InvalidChar token,
  // and scanning resumes at next_position. The name and regexp branches pass a position just after
  // the ':' or '(', so what follows is tokenized again on its own.
  auto error = [&](std::size_t next_position, std::size_t value_position, std::string_view what) {
    if (policy == TokenizePolicy::Strict) throw_error(std::string(what) + " at offset " + std::to_string(index));
    add_with_default_length(TokenType::InvalidChar, next_position, value_position);
  };

  while (index < input.size()) {
    seek_and_get_next(index);
    if (code_point == '*') {
      add_default(TokenType::Asterisk);
      continue;
    }
    if (code_point == '+' || code_point == '?') {
      add_default(TokenType::OtherModifier);
      continue;
    }
    if (code_point == '\\') {
      // A trailing backslash escapes nothing. The check compares against size - 1 because a
      // backslash is one byte.
      if (index == input.size() - 1) {
        error(next_index, index, "a backslash at the end escapes nothing");
        continue;
      }
      // The escaped code point, possibly several UTF-8 bytes, is the token's value, without its
      // backslash.
      const std::size_t escaped_index = next_index;
      get_next();
      add_with_default_length(TokenType::EscapedChar, next_index, escaped_index);
      continue;
    }
    if (code_point == '{') {
      add_default(TokenType::Open);
      continue;
    }
    if (code_point == '}') {
      add_default(TokenType::Close);
      continue;
    }
    if (code_point == ':') {
      // Scans code points after the colon until one is not a name code point, applying the start
      // rule to the first. ":id/" stops at "/" with name_position 3, giving the value "id" and
      // resuming at "/".
      std::size_t name_position = next_index;
      const std::size_t name_start = name_position;
      while (name_position < input.size()) {
        seek_and_get_next(name_position);
        if (!is_valid_name_code_point(code_point, name_position == name_start)) break;
        name_position = next_index;
      }
      if (name_position <= name_start) {
        error(name_start, index, "\":\" is not followed by a group name");
        continue;
      }
      add_with_default_length(TokenType::Name, name_position, name_start);
      continue;
    }
    // Scans one balanced regular expression group. depth keeps nested non-capturing groups such as
    // "(a(?:b))" inside a single token; each check below refuses something a pattern's regular
    // expression may not contain.
    if (code_point == '(') {
      int depth = 1;
      std::size_t regexp_position = next_index;
      const std::size_t regexp_start = regexp_position;
      bool failed = false;
      while (regexp_position < input.size()) {
        seek_and_get_next(regexp_position);
        if (code_point >= 0x80) {
          error(regexp_start, index, "a regular expression group holds a non-ASCII character");
          failed = true;
          break;
        }
        // A "?" right after the opening "(" would turn the group itself into a special group, so
        // it is refused.
        if (regexp_position == regexp_start && code_point == '?') {
          error(regexp_start, index, "a regular expression group starts with \"?\"");
          failed = true;
          break;
        }
        // An escaped character is taken whole, so "\)" does not close the group. The character
        // after the backslash must be ASCII as well.
        if (code_point == '\\') {
          if (regexp_position == input.size() - 1) {
            error(regexp_start, index, "a regular expression group ends with a backslash");
            failed = true;
            break;
          }
          get_next();
          if (code_point >= 0x80) {
            error(regexp_start, index, "a regular expression group holds a non-ASCII character");
            failed = true;
            break;
          }
          regexp_position = next_index;
          continue;
        }
        if (code_point == ')') {
          if (--depth == 0) {
            regexp_position = next_index;
            break;
          }
        } else if (code_point == '(') {
          ++depth;
          if (regexp_position == input.size() - 1) {
            error(regexp_start, index, "a regular expression group is not closed");
            failed = true;
            break;
          }
          // Peeks at the code point after the "(" and then rewinds next_index. The "?" is
          // therefore scanned again by the loop as an ordinary character.
          const std::size_t temporary_position = next_index;
          get_next();
          if (code_point != '?') {
            error(regexp_start, index, "a regular expression group holds a capturing group");
            failed = true;
            break;
          }
          next_index = temporary_position;
        }
        regexp_position = next_index;
      }
      // The error call has already thrown (strict) or added an InvalidChar token (lenient), so the
      // scan just moves on.
      if (failed) continue;
      if (depth != 0) {
        error(regexp_start, index, "a regular expression group is not closed");
        continue;
      }
      // regexp_position is one past the closing ")", so one is subtracted to exclude it. For
      // "(ab)": regexp_start = 1, regexp_position = 4, length 4 - 1 - 1 = 2, value "ab".
      const std::size_t regexp_length = regexp_position - regexp_start - 1;
      if (regexp_length == 0) {
        error(regexp_start, index, "a regular expression group is empty");
        continue;
      }
      // The token's offset is that of the "(", and its value omits both parentheses.
      add(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
      continue;
    }
    // Any other code point, such as "/", ".", "@" or a non-ASCII character, is a Char token of its
    // own.
    add_default(TokenType::Char);
  }
  // Every token list ends with an End token at the input length. PatternParser and
  // ConstructorStringParser rely on it as a sentinel, so they never read past the vector.
  add_with_default_length(TokenType::End, index, index);
  return tokens;
}

// ---- Part lists ------------------------------------------------------------------------------

enum class PartType : std::uint8_t { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class PartModifier : std::uint8_t { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a component pattern. For FixedText, value is canonical text; for Regexp it is the
// expression; for the two wildcards it is empty. name is a custom name or "0", "1", ... for
// unnamed groups. prefix and suffix are canonical text matched around the group and governed by
// its modifier.
struct Part {
  PartType type = PartType::FixedText;
  std::string value;
  PartModifier modifier = PartModifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// delimiter is the byte a segment wildcard stops at: "." for hostnames, "/" for pathnames. prefix
// is the one character that, written right before a group, becomes that group's prefix instead of
// fixed text.
struct ComponentOptions {
  char delimiter = 0;  // 0: none
  char prefix = 0;     // 0: none
  bool ignore_case = false;
};

constexpr ComponentOptions kDefaultOptions{};
constexpr ComponentOptions kHostnameOptions{'.', 0, false};
constexpr ComponentOptions kPathnameOptions{'/', '/', false};

// The regexp of "*". A Regexp part written with exactly this text is turned into a FullWildcard by
// add_part.
constexpr std::string_view kFullWildcardRegexp = ".*";

using EncodingCallback = std::string (*)(std::string_view);

// The text of a modifier as written after a group or regexp; None gives the empty string.
std::string_view modifier_text(PartModifier modifier) {
  switch (modifier) {
    case PartModifier::ZeroOrMore: return "*";
    case PartModifier::Optional: return "?";
    case PartModifier::OneOrMore: return "+";
    case PartModifier::None: break;
  }
  return "";
}

// Backslash-escapes regexp syntax so fixed text matches literally: "a.b/c" becomes "a\.b\/c".
// RegexParser accepts each of these characters as an identity escape, which is what lets the
// escaped text parse back to the same bytes.
std::string escape_regexp_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

// Escapes the characters the tokenizer gives a meaning to, so generated pattern text tokenizes
// back to the same fixed text. "a:b" becomes "a\:b" and is not read as a named group.
std::string escape_pattern_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

// "/" gives "[^\/]+?" and "." gives "[^\.]+?". With no delimiter the result is "[^]+?", which
// RegexParser reads as an inverted empty class: any byte, one or more, lazily.
std::string segment_wildcard_regexp(const ComponentOptions& options) {
  std::string delimiter;
  if (options.delimiter != 0) delimiter += options.delimiter;
  return "[^" + escape_regexp_string(delimiter) + "]+?";
}

// Used only in the message of consume_required. Char, EscapedChar and InvalidChar all read as
// "character".
std::string_view token_description(const Token& token) {
  switch (token.type) {
    case TokenType::End: return "end of pattern";
    case TokenType::Open: return "\"{\"";
    case TokenType::Close: return "\"}\"";
    case TokenType::Regexp: return "regular expression group";
    case TokenType::Name: return "named group";
    case TokenType::Asterisk: return "\"*\"";
    case TokenType::OtherModifier: return token.value == "?" ? "\"?\"" : "\"+\"";
    default: return "character";
  }
}

// Turns one component's pattern text into Parts, following the standard's pattern parser. Plain
// characters collect in pending_fixed_value_ and become one FixedText part, encoded by the
// component's callback, whenever a group or the end arrives. Construction tokenizes strictly, so a
// bad character throws before parse runs. Call parse once: it moves parts_ out and leaves index_
// at the end.
class PatternParser {
 public:
  PatternParser(std::string_view input, const ComponentOptions& options, EncodingCallback encode)
      : tokens_(tokenize(input, TokenizePolicy::Strict)),
        options_(options),
        encode_(encode),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each round tries an optional Char, then a Name, then a Regexp or "*". A Char right before a
  // group becomes its prefix only when it is the options' prefix character. Under pathname
  // options, "/:id" gives one part {SegmentWildcard, "id", prefix "/"}, while "a:id" gives
  // FixedText "a" and a part with no prefix.
  std::vector<Part> parse() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token != nullptr || regexp_or_wildcard != nullptr) {
        std::string prefix;
        if (char_token != nullptr) prefix = char_token->value;
        if (!prefix.empty() && !(options_.prefix != 0 && prefix.size() == 1 && prefix[0] == options_.prefix)) {
          pending_fixed_value_ += prefix;
          prefix.clear();
        }
        // Pending text is flushed before the group's part, so parts_ stays in the order of the
        // text.
        maybe_add_part_from_pending_fixed_value();
        const Token* modifier_token = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, "", modifier_token);
        continue;
      }
      // A Char not followed by a group, or an escaped character, is literal text. An escaped
      // character is never taken as a prefix.
      const Token* fixed_token = char_token != nullptr ? char_token : try_consume(TokenType::EscapedChar);
      if (fixed_token != nullptr) {
        pending_fixed_value_ += fixed_token->value;
        continue;
      }
      // An explicit group "{prefix:name(re)suffix}modifier". Text before and after the group
      // inside the braces becomes prefix and suffix, whatever the options' prefix is.
      if (try_consume(TokenType::Open) != nullptr) {
        std::string prefix = consume_text();
        name_token = try_consume(TokenType::Name);
        regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        consume_required(TokenType::Close);
        const Token* modifier_token = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier_token);
        continue;
      }
      // Any other token has to be End. For example, "a}" or a leading "?" throws here with the
      // offending token's offset, e.g. "expected end of pattern but found "?" at offset 0".
      maybe_add_part_from_pending_fixed_value();
      consume_required(TokenType::End);
    }
    return std::move(parts_);
  }

 private:
  // Reads tokens_[index_] without a bounds check. index_ stays in range because the last token is
  // End and the parse loop ends as soon as End is consumed.
  const Token* try_consume(TokenType type) {
    const Token& token = tokens_[index_];
    if (token.type != type) return nullptr;
    ++index_;
    return &token;
  }

  // "?" and "+" arrive as OtherModifier tokens and "*" as Asterisk. Right after a group an
  // asterisk is a modifier, so ":a*" means zero or more.
  const Token* try_consume_modifier() {
    if (const Token* token = try_consume(TokenType::OtherModifier)) return token;
    return try_consume(TokenType::Asterisk);
  }

  // A name may be followed by a Regexp but not by a "*", which must stay for try_consume_modifier.
  // Without a name, "*" is the full wildcard itself.
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::Regexp);
    if (name_token == nullptr && token == nullptr) token = try_consume(TokenType::Asterisk);
    return token;
  }

  void consume_required(TokenType type) {
    if (try_consume(type) != nullptr) return;
    const Token& found = tokens_[index_];
    std::string expected = type == TokenType::Close ? "\"}\"" : "end of pattern";
    throw_error("expected " + expected + " but found " + std::string(token_description(found)) + " at offset " +
                std::to_string(found.index));
  }

  // Collects plain and escaped characters inside braces. Escaped ones arrive without their
  // backslash, so "{a\:b}" gives the text "a:b".
  std::string consume_text() {
    std::string result;
    for (;;) {
      const Token* token = try_consume(TokenType::Char);
      if (token == nullptr) token = try_consume(TokenType::EscapedChar);
      if (token == nullptr) break;
      result += token->value;
    }
    return result;
  }

  // The callback canonicalises the text as the URL parser would, for example turning a non-ASCII
  // hostname label into ASCII. It throws a PatternError when the text is not a valid component.
  void maybe_add_part_from_pending_fixed_value() {
    if (pending_fixed_value_.empty()) return;
    std::string encoded = encode_(pending_fixed_value_);
    pending_fixed_value_.clear();
    parts_.push_back(Part{PartType::FixedText, std::move(encoded), PartModifier::None, {}, {}, {}});
  }

  // Builds a part from what one round consumed. Without a group and without a modifier the prefix
  // is plain text, so "{abc}" equals "abc". With a modifier it becomes a FixedText part carrying
  // it, as in "{abc}?". An empty "{}?" adds nothing.
  void add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                const std::string& suffix, const Token* modifier_token) {
    PartModifier modifier = PartModifier::None;
    if (modifier_token != nullptr) {
      if (modifier_token->value == "?") modifier = PartModifier::Optional;
      else if (modifier_token->value == "*") modifier = PartModifier::ZeroOrMore;
      else modifier = PartModifier::OneOrMore;
    }
    if (name_token == nullptr && regexp_or_wildcard == nullptr && modifier == PartModifier::None) {
      pending_fixed_value_ += prefix;
      return;
    }
    maybe_add_part_from_pending_fixed_value();
    if (name_token == nullptr && regexp_or_wildcard == nullptr) {
      if (prefix.empty()) return;
      parts_.push_back(Part{PartType::FixedText, encode_(prefix), modifier, {}, {}, {}});
      return;
    }
    // The regexp text decides the type, so an explicit "([^\/]+?)" in a pathname or "(.*)" becomes
    // the matching wildcard part and loses its regexp text.
    std::string regexp_value;
    if (regexp_or_wildcard == nullptr) regexp_value = segment_wildcard_;
    else if (regexp_or_wildcard->type == TokenType::Asterisk) regexp_value = kFullWildcardRegexp;
    else regexp_value = regexp_or_wildcard->value;
    PartType type = PartType::Regexp;
    if (regexp_value == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    // Unnamed groups get "0", "1", ... in order of appearance; the counter advances only for them.
    std::string name;
    if (name_token != nullptr) name = name_token->value;
    else name = std::to_string(next_numeric_name_++);
    // A custom name cannot begin with a digit and a numeric one always does, so a clash can only
    // come from repeating a custom name, as in ":a/:a".
    for (const Part& part : parts_)
      if (part.name == name) throw_error("the group name " + quoted(name) + " is used twice");
    // The prefix and suffix are fixed text too, so they pass through the same canonicalising
    // callback as the other fixed text.
    parts_.push_back(Part{type, std::move(regexp_value), modifier, std::move(name), encode_(prefix), encode_(suffix)});
  }

  std::vector<Token> tokens_;
  ComponentOptions options_;
  EncodingCallback encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_fixed_value_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

// Writes parts back as normalised pattern text, which the UrlPattern accessors return. Braces and
// escapes are added wherever writing a part plainly would tokenize or group differently on a
// second parse.
std::string generate_pattern_string(const std::vector<Part>& parts, const ComponentOptions& options) {
  std::string result;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
    const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == PartModifier::None) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += "{" + escape_pattern_string(part.value) + "}";
      result += modifier_text(part.modifier);
      continue;
    }
    // Numeric names belong to unnamed groups and are not written out; only custom names appear as
    // ":name". A group part's name is never empty, so name[0] exists.
    const bool custom_name = !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    const bool prefix_is_options_prefix =
        options.prefix != 0 && part.prefix.size() == 1 && part.prefix[0] == options.prefix;
    // Braces are needed for a suffix, or for a prefix the parser would not take as a prefix by
    // itself. Under pathname options, prefix "-" prints as "{-:id}", while prefix "/" prints as
    // "/:id".
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && !prefix_is_options_prefix);
    // A bare ":name" directly followed by text that starts with a name character would swallow it,
    // since ":a" then "b" reads as ":ab". Followed by an unnamed group, it would take that group's
    // regexp, since ":a" then "(x)" reads as ":a(x)". Braces keep them apart.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == PartModifier::None && next != nullptr && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        needs_grouping = !next->value.empty() && is_valid_name_code_point(decode_utf8_at(next->value, 0).value, false);
      } else {
        needs_grouping = is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    // Fixed text ending in the prefix character, such as "/" before a prefixless ":id", would on a
    // second parse turn that "/" into the group's prefix. Braces around the group keep it as text.
    if (!needs_grouping && part.prefix.empty() && previous != nullptr && previous->type == PartType::FixedText &&
        !previous->value.empty() && options.prefix != 0 && previous->value.back() == options.prefix) {
      needs_grouping = true;
    }
    if (needs_grouping) result += '{';
    result += escape_pattern_string(part.prefix);
    if (custom_name) {
      result += ':';
      result += part.name;
    }
    if (part.type == PartType::Regexp) {
      result += '(';
      result += part.value;
      result += ')';
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += '(';
      result += segment_wildcard_regexp(options);
      result += ')';
    } else if (part.type == PartType::FullWildcard) {
      // An unnamed full wildcard prints as "*" unless it would read as the modifier of the group
      // before it. So ":a" followed by an unnamed wildcard prints ":a(.*)".
      if (!custom_name && (previous == nullptr || previous->type == PartType::FixedText ||
                           previous->modifier != PartModifier::None || needs_grouping || !part.prefix.empty())) {
        result += '*';
      } else {
        result += '(';
        result += kFullWildcardRegexp;
        result += ')';
      }
    }
    // A suffix that starts with a name character is escaped after a named segment wildcard, so
    // "{:a\b}" does not parse back as the name "ab".
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(decode_utf8_at(part.suffix, 0).value, false)) {
      result += '\\';
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += '}';
    result += modifier_text(part.modifier);
  }
  return result;
}

// Builds the anchored regexp source the standard defines and appends each group's name to names.
// Pathname "/:id" gives "^(?:\/([^\/]+?))$" with names {"id"}.
std::string generate_regular_expression(const std::vector<Part>& parts, const ComponentOptions& options,
                                        std::vector<std::string>& names) {
  std::string result = "^";
  for (const Part& part : parts) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == PartModifier::None) {
        result += escape_regexp_string(part.value);
      } else {
        // A modifier on fixed text applies to the whole text, so "{ab}?" gives "(?:ab)?" and not
        // "ab?".
        result += "(?:" + escape_regexp_string(part.value) + ")";
        result += modifier_text(part.modifier);
      }
      continue;
    }
    // One capturing "(" is written per group part below. The i-th name therefore goes with capture
    // group i + 1, as long as a Regexp part holds no capturing group of its own.
    names.push_back(part.name);
    std::string regexp_value = part.value;
    if (part.type == PartType::SegmentWildcard) regexp_value = segment_wildcard_regexp(options);
    else if (part.type == PartType::FullWildcard) regexp_value = kFullWildcardRegexp;
    if (part.prefix.empty() && part.suffix.empty()) {
      // With "+" or "*", the repeated non-capturing group sits inside the capture, so the whole
      // run is captured: "((?:[^\/]+?)+)".
      if (part.modifier == PartModifier::None || part.modifier == PartModifier::Optional) {
        result += "(" + regexp_value + ")";
        result += modifier_text(part.modifier);
      } else {
        result += "((?:" + regexp_value + ")";
        result += modifier_text(part.modifier);
        result += ")";
      }
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (part.modifier == PartModifier::None || part.modifier == PartModifier::Optional) {
      // A single optional group with its prefix: "/:id?" gives "(?:\/([^\/]+?))?", so the "/" is
      // absent together with the value.
      result += "(?:" + prefix + "(" + regexp_value + ")" + suffix + ")";
      result += modifier_text(part.modifier);
      continue;
    }
    // The capture holds the first value and each further suffix-prefix-value. "/:id+" gives
    // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", capturing "a/b" from "/a/b". With "*" a "?" follows
    // to make the whole thing optional.
    result += "(?:" + prefix + "((?:" + regexp_value + ")(?:" + suffix + prefix + "(?:" + regexp_value + "))*)" +
              suffix + ")";
    if (part.modifier == PartModifier::ZeroOrMore) result += '?';
  }
  result += '$';
  return result;
}

// ---- Regular expressions ---------------------------------------------------------------------
//
// Components compile to the regular expressions the standard writes out (JavaScript syntax with
// the "v" flag). The texts matched are canonical URL components, which are always ASCII, so the
// engine works on bytes: a character class is a set of 256 bytes, and code points beyond ASCII in
// a pattern can only ever match themselves as UTF-8 byte sequences. It is a backtracking engine
// with JavaScript's order of alternatives, so the groups it reports are the ones a browser does.

class ByteSet {
 public:
  // c must be below 256. c >> 6 picks one of the four 64-bit words and c & 63 the bit within it.
  void add(unsigned c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  // Members above 0xFF are dropped, since texts are matched as bytes. A range from 0x41 to
  // 0x10FFFF keeps 0x41 through 0xFF.
  void add_range(char32_t first, char32_t last) {
    if (first > 0xFF) return;
    last = std::min<char32_t>(last, 0xFF);
    for (char32_t c = first; c <= last; ++c) add(c);
  }
  bool has(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
  // Complements all 256 bytes, so a negated class also holds every byte from 0x80 to 0xFF.
  void invert() {
    for (auto& word : bits_) word = ~word;
  }
  void unite(const ByteSet& other) {
    for (std::size_t i = 0; i < bits_.size(); ++i) bits_[i] |= other.bits_[i];
  }
  void intersect(const ByteSet& other) {
    for (std::size_t i = 0; i < bits_.size(); ++i) bits_[i] &= other.bits_[i];
  }
  void subtract(const ByteSet& other) {
    for (std::size_t i = 0; i < bits_.size(); ++i) bits_[i] &= ~other.bits_[i];
  }
  // Folds ASCII letters only: if either 'a' or 'A' is present, both end up present.
  void close_over_ascii_case() {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
      const unsigned upper = c - 'a' + 'A';
      if (has(static_cast<unsigned char>(c)) || has(static_cast<unsigned char>(upper))) {
        add(c);
        add(upper);
      }
    }
  }
  // Lets the compiler emit a one-byte Byte test instead of a set lookup.
  int single_member() const {  // the only member, or -1
    int found = -1;
    for (unsigned c = 0; c < 256; ++c) {
      if (!has(static_cast<unsigned char>(c))) continue;
      if (found >= 0) return -1;
      found = static_cast<int>(c);
    }
    return found;
  }

 private:
  std::array<std::uint64_t, 4> bits_{};
};

ByteSet byte_set_of(std::string_view members) {
  ByteSet set;
  for (char c : members) set.add(static_cast<unsigned char>(c));
  return set;
}

// Each upper-case letter takes the same base set as its lower-case letter and then inverts it; the
// default branch serves both w and W.
ByteSet class_escape_set(char letter) {
  ByteSet set;
  switch (letter) {
    case 'd':
    case 'D': set.add_range('0', '9'); break;
    case 's':
    case 'S': set = byte_set_of("\t\n\v\f\r "); break;
    default:
      set.add_range('a', 'z');
      set.add_range('A', 'Z');
      set.add_range('0', '9');
      set.add('_');
  }
  if (letter == 'D' || letter == 'S' || letter == 'W') set.invert();
  return set;
}

// The same bytes as \w; \b and \B compare this test on both sides of a position.
bool is_word_byte(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }

// A parse-tree node. children holds the alternatives of an Alternation and the terms of a
// Sequence, and exactly one child for Group, Repeat and Look.
struct RegexNode {
  enum class Kind : std::uint8_t { Empty, Set, Sequence, Alternation, Group, Repeat, LineStart, LineEnd, WordBoundary, NotWordBoundary, Look, BackReference };
  Kind kind = Kind::Empty;
  ByteSet set;
  std::vector<RegexNode> children;
  int group = 0;        // Group: capture number (0 for none); BackReference: the group
  int min = 0, max = 0;  // Repeat; max < 0 is unbounded
  bool greedy = true;
  int first_group = 0, end_group = 0;  // Repeat: groups [first, end) inside, reset every iteration
  bool ahead = true, negate = false;   // Look
};

// Caps the recursion of the recursive-descent parser; disjunction and character_class fail once
// depth passes it.
constexpr int kMaxRegexNesting = 128;
// Counts instructions and is checked at every emit. Nested unrolled repeats such as
// "((ab){1000}){1000}" therefore fail instead of growing without bound.
constexpr std::size_t kMaxProgramSize = 50000;

// A recursive-descent parser for the JavaScript regexp syntax used here, with the "v" flag's class
// syntax, producing a RegexNode tree. Group numbers follow the order of "(" in the source.
class RegexParser {
 public:
  RegexParser(std::string_view source, bool ignore_case) : s_(source), ignore_case_(ignore_case) { scan_groups(); }

  // A ")" left after the top-level disjunction has no opener.
  RegexNode parse() {
    RegexNode root = disjunction(0);
    if (p_ < s_.size()) fail("unmatched \")\"");
    return root;
  }
  // Comes from the pre-scan, not from parse, so it is known before any backreference is read.
  int group_count() const { return static_cast<int>(group_names_.size()); }

 private:
  [[noreturn]] void fail(std::string_view reason) const {
    throw_error("invalid regular expression /" + std::string(s_) + "/: " + std::string(reason));
  }
  // A bounds-checked peek at p_ + offset.
  bool at(char c, std::size_t offset = 0) const { return p_ + offset < s_.size() && s_[p_ + offset] == c; }
  bool at_end() const { return p_ >= s_.size(); }

  // Backreferences may point forward, so groups are counted (and named) before parsing.
  void scan_groups() {
    int class_depth = 0;
    for (std::size_t i = 0; i < s_.size(); ++i) {
      const char c = s_[i];
      // Skips the escaped character, so "\(" and "\[" count nothing.
      if (c == '\\') {
        ++i;
      } else if (class_depth > 0) {
        if (c == '[') ++class_depth;
        else if (c == ']') --class_depth;
      } else if (c == '[') {
        class_depth = 1;
      } else if (c == '(') {
        // A "(" not followed by "?" captures. "(?<" starts a named group unless it is a
        // lookbehind, "(?<=" or "(?<!". "(?:", "(?=" and "(?!" add nothing.
        if (i + 1 >= s_.size() || s_[i + 1] != '?') {
          group_names_.emplace_back();
        } else if (i + 3 < s_.size() && s_[i + 2] == '<' && s_[i + 3] != '=' && s_[i + 3] != '!') {
          const std::size_t close = s_.find('>', i + 3);
          // A name without a closing ">" is recorded empty; group_name refuses it later.
          group_names_.emplace_back(s_.substr(i + 3, close == std::string_view::npos ? 0 : close - i - 3));
        }
      }
    }
  }

  RegexNode disjunction(int depth) {
    if (depth > kMaxRegexNesting) fail("groups nested too deeply");
    RegexNode first = alternative(depth);
    // An empty alternative, as in "a|", becomes an empty Sequence, which matches the empty string.
    if (!at('|')) return first;
    RegexNode node;
    node.kind = RegexNode::Kind::Alternation;
    node.children.push_back(std::move(first));
    while (at('|')) {
      ++p_;
      node.children.push_back(alternative(depth));
    }
    return node;
  }

  RegexNode alternative(int depth) {
    RegexNode node;
    node.kind = RegexNode::Kind::Sequence;
    while (!at_end() && !at('|') && !at(')')) node.children.push_back(term(depth));
    return node;
  }

  RegexNode simple(RegexNode::Kind kind) {
    RegexNode node;
    node.kind = kind;
    return node;
  }

  RegexNode term(int depth) {
    if (at('^')) {
      ++p_;
      return simple(RegexNode::Kind::LineStart);
    }
    if (at('$')) {
      ++p_;
      return simple(RegexNode::Kind::LineEnd);
    }
    if (at('\\') && (at('b', 1) || at('B', 1))) {
      const bool word = at('b', 1);
      p_ += 2;
      return simple(word ? RegexNode::Kind::WordBoundary : RegexNode::Kind::NotWordBoundary);
    }
    // Lookarounds are handled here and not in atom, so that no quantifier can be attached to them.
    if (at('(') && at('?', 1)) {
      const bool lookahead = at('=', 2) || at('!', 2);
      const bool lookbehind = at('<', 2) && (at('=', 3) || at('!', 3));
      if (lookahead || lookbehind) {
        RegexNode node = simple(RegexNode::Kind::Look);
        node.ahead = lookahead;
        node.negate = lookahead ? at('!', 2) : at('!', 3);
        // Skips "(?=" or "(?!" (three bytes), or "(?<=" or "(?<!" (four bytes).
        p_ += lookahead ? 3 : 4;
        node.children.push_back(disjunction(depth + 1));
        expect_group_close();
        return node;  // a following quantifier is refused by the next term, as the "u"/"v" flags require
      }
    }
    // Remembered so that the repeat knows which capture groups its atom opened.
    const int groups_before = groups_opened_;
    RegexNode atom_node = atom(depth);
    if (!(at('*') || at('+') || at('?') || at('{'))) return atom_node;
    RegexNode node = simple(RegexNode::Kind::Repeat);
    if (at('*')) {
      node.min = 0, node.max = -1, ++p_;
    } else if (at('+')) {
      node.min = 1, node.max = -1, ++p_;
    } else if (at('?')) {
      node.min = 0, node.max = 1, ++p_;
    } else {
      // The three brace forms: "{n}", "{n,}" and "{n,m}". "a{2,}" gives min 2 and max -1; "a{2}"
      // gives min = max = 2.
      ++p_;
      node.min = decimal();
      if (at(',')) {
        ++p_;
        node.max = at('}') ? -1 : decimal();
      } else {
        node.max = node.min;
      }
      if (!at('}')) fail("incomplete quantifier");
      ++p_;
      if (node.max >= 0 && node.min > node.max) fail("numbers out of order in a quantifier");
    }
    // A trailing "?" after any quantifier makes the repeat lazy, as in "a*?" or "a{2,5}?".
    if (at('?')) {
      node.greedy = false;
      ++p_;
    }
    // Groups opened inside the atom are numbered groups_before + 1 up to groups_opened_. For
    // "(a)(b)*", the repeat gets first_group 2 and end_group 3.
    node.first_group = groups_before + 1;
    node.end_group = groups_opened_ + 1;
    node.children.push_back(std::move(atom_node));
    return node;
  }

  int decimal() {
    if (at_end() || !is_ascii_digit(static_cast<unsigned char>(s_[p_]))) fail("incomplete quantifier");
    long value = 0;
    while (!at_end() && is_ascii_digit(static_cast<unsigned char>(s_[p_]))) {
      // Clamps at 1 << 20 (1048576) while reading, so a long digit run cannot overflow.
      value = std::min<long>(value * 10 + (s_[p_] - '0'), 1 << 20);
      ++p_;
    }
    return static_cast<int>(value);
  }

  void expect_group_close() {
    if (!at(')')) fail("a group is not closed");
    ++p_;
  }

  // Non-ASCII code points become the sequence of their UTF-8 bytes, e.g. "é" becomes the byte 0xC3
  // followed by 0xA9. Case folding applies only to ASCII.
  RegexNode literal(char32_t c) {
    if (c < 0x80) {
      RegexNode node = simple(RegexNode::Kind::Set);
      node.set.add(c);
      if (ignore_case_) node.set.close_over_ascii_case();
      return node;
    }
    std::string bytes;
    append_utf8(bytes, c);
    RegexNode node = simple(RegexNode::Kind::Sequence);
    for (char b : bytes) {
      RegexNode byte = simple(RegexNode::Kind::Set);
      byte.set.add(static_cast<unsigned char>(b));
      node.children.push_back(std::move(byte));
    }
    return node;
  }

  RegexNode atom(int depth) {
    const char c = s_[p_];
    switch (c) {
      // Any byte but line feed and carriage return, so on multi-byte text it matches a single byte
      // of a character.
      case '.': {
        ++p_;
        RegexNode node = simple(RegexNode::Kind::Set);
        node.set.invert();
        node.set.subtract(byte_set_of("\n\r"));
        return node;
      }
      case '(': {
        RegexNode node = simple(RegexNode::Kind::Group);
        if (at('?', 1)) {
          if (at(':', 2)) {
            p_ += 3;
          } else if (at('<', 2)) {
            p_ += 3;
            // The number is taken before the name is read, in the same order scan_groups counted
            // groups.
            node.group = ++groups_opened_;
            const std::string name = group_name();
            // scan_groups has already recorded this name once, so a second occurrence makes the
            // count exceed one.
            if (std::count(group_names_.begin(), group_names_.end(), name) > 1)
              fail("the group name " + quoted(name) + " is used twice");
          } else {
            // Lookarounds were taken in term; any other "(?" form, such as "(?i)", is refused.
            fail("unsupported group " + quoted(s_.substr(p_, 3)));
          }
        } else {
          ++p_;
          node.group = ++groups_opened_;
        }
        node.children.push_back(disjunction(depth + 1));
        expect_group_close();
        return node;
      }
      case '[': {
        RegexNode node = simple(RegexNode::Kind::Set);
        node.set = character_class(depth);
        return node;
      }
      case '\\': return atom_escape();
      case '*':
      case '+':
      case '?': fail("nothing to repeat");
      case '{':
      case '}':
      case ']': fail("lone " + quoted(std::string(1, c)));
      default: break;
    }
    const CodePoint decoded = decode_utf8_at(s_, p_);
    p_ += decoded.length;
    return literal(decoded.value);
  }

  std::string group_name() {  // after "<", through ">"
    const std::size_t start = p_;
    bool first = true;
    while (!at_end() && !at('>')) {
      const CodePoint decoded = decode_utf8_at(s_, p_);
      if (!is_valid_name_code_point(decoded.value, first)) fail("invalid group name");
      first = false;
      p_ += decoded.length;
    }
    if (at_end() || p_ == start) fail("invalid group name");
    std::string name(s_.substr(start, p_ - start));
    ++p_;
    return name;
  }

  RegexNode atom_escape() {
    ++p_;  // the backslash
    if (at_end()) fail("\\ at end of pattern");
    const char c = s_[p_];
    // Digits are read greedily. "\12" with fewer than twelve groups fails instead of being read as
    // something else.
    if (c >= '1' && c <= '9') {
      long number = 0;
      while (!at_end() && is_ascii_digit(static_cast<unsigned char>(s_[p_]))) {
        number = std::min<long>(number * 10 + (s_[p_] - '0'), 1 << 20);
        ++p_;
      }
      if (number > group_count()) fail("invalid escape");
      RegexNode node = simple(RegexNode::Kind::BackReference);
      node.group = static_cast<int>(number);
      return node;
    }
    // The number is the position in group_names_ plus one; find takes the first group with that
    // name.
    if (c == 'k') {
      ++p_;
      if (!at('<')) fail("invalid named reference");
      ++p_;
      const std::string name = group_name();
      const auto it = std::find(group_names_.begin(), group_names_.end(), name);
      if (it == group_names_.end()) fail("invalid named reference");
      RegexNode node = simple(RegexNode::Kind::BackReference);
      node.group = static_cast<int>(it - group_names_.begin()) + 1;
      return node;
    }
    if (std::string_view("dDsSwW").find(c) != std::string_view::npos) {
      ++p_;
      RegexNode node = simple(RegexNode::Kind::Set);
      node.set = class_escape_set(c);
      return node;
    }
    return literal(character_escape(false));
  }

  // After the backslash; returns the code point the escape stands for.
  char32_t character_escape(bool in_class) {
    if (at_end()) fail("\\ at end of pattern");
    const char c = s_[p_];
    switch (c) {
      case 'f': ++p_; return 0x0C;
      case 'n': ++p_; return 0x0A;
      case 'r': ++p_; return 0x0D;
      case 't': ++p_; return 0x09;
      case 'v': ++p_; return 0x0B;
      // The letter modulo 32: "\cJ" gives 'J' (0x4A) % 32 = 10, a line feed.
      case 'c':
        if (p_ + 1 < s_.size() && is_ascii_alpha(static_cast<unsigned char>(s_[p_ + 1]))) {
          p_ += 2;
          return static_cast<unsigned char>(s_[p_ - 1]) % 32;
        }
        fail("invalid unicode escape");
      // "\0" is the NUL code point only when no digit follows; "\01" is refused.
      case '0':
        if (p_ + 1 < s_.size() && is_ascii_digit(static_cast<unsigned char>(s_[p_ + 1]))) fail("invalid decimal escape");
        ++p_;
        return 0;
      case 'x': {
        if (p_ + 2 >= s_.size() || !is_ascii_hex_digit(static_cast<unsigned char>(s_[p_ + 1])) ||
            !is_ascii_hex_digit(static_cast<unsigned char>(s_[p_ + 2])))
          fail("invalid escape");
        const char32_t value = hex_value(s_.substr(p_ + 1, 2));
        p_ += 3;
        return value;
      }
      case 'u': {
        ++p_;
        const char32_t value = unicode_escape_body();
        // A surrogate pair written as two escapes is one code point.
        if (value >= 0xD800 && value <= 0xDBFF && at('\\') && at('u', 1) && p_ + 5 < s_.size() && !at('{', 2)) {
          const std::size_t saved = p_;
          p_ += 2;
          const char32_t low = unicode_escape_body();
          if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
          p_ = saved;
        }
        return value;
      }
      case 'p':
      case 'P': fail("Unicode property escapes are not supported");
      default: break;
    }
    // Identity escapes are allowed only for syntax characters and "/", plus "-" inside a class;
    // "\a" and the like fail.
    if (std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos || (in_class && c == '-')) {
      ++p_;
      return static_cast<unsigned char>(c);
    }
    fail("invalid escape " + quoted("\\" + std::string(1, c)));
  }

  static char32_t hex_value(std::string_view digits) {
    char32_t value = 0;
    for (char d : digits) {
      const auto u = static_cast<unsigned char>(d);
      // (u | 0x20) lowercases A–F, so one formula serves both cases. The callers have already
      // checked that each digit is hex.
      value = value * 16 + (is_ascii_digit(u) ? u - '0' : (u | 0x20) - 'a' + 10);
    }
    return value;
  }

  char32_t unicode_escape_body() {  // after "\u"
    if (at('{')) {
      const std::size_t close = s_.find('}', p_);
      if (close == std::string_view::npos || close == p_ + 1) fail("invalid Unicode escape");
      const std::string_view digits = s_.substr(p_ + 1, close - p_ - 1);
      char32_t value = 0;
      for (char d : digits) {
        if (!is_ascii_hex_digit(static_cast<unsigned char>(d))) fail("invalid Unicode escape");
        value = value * 16 + hex_value(std::string_view(&d, 1));
        if (value > 0x10FFFF) fail("Unicode escape out of range");
      }
      p_ = close + 1;
      return value;
    }
    // The unbraced form needs exactly four hex digits.
    if (p_ + 4 > s_.size()) fail("invalid Unicode escape");
    const std::string_view digits = s_.substr(p_, 4);
    for (char d : digits)
      if (!is_ascii_hex_digit(static_cast<unsigned char>(d))) fail("invalid Unicode escape");
    p_ += 4;
    return hex_value(digits);
  }

  // A class with the "v" flag: nested classes, and either a union (with ranges), an
  // intersection ("&&") or a subtraction ("--") of operands.
  struct ClassOperand {
    ByteSet set;
    bool single = false;  // a single character, which may start or end a range
    char32_t character = 0;
  };

  // Negation is applied after the contents, so "[^a-z]" inverts the whole union. "[^]" inverts the
  // empty set and matches any byte.
  ByteSet character_class(int depth) {
    if (depth > kMaxRegexNesting) fail("classes nested too deeply");
    ++p_;  // "["
    const bool negate = at('^');
    if (negate) ++p_;
    ByteSet set = class_contents(depth);
    if (!at(']')) fail("a character class is not closed");
    ++p_;
    if (negate) set.invert();
    return set;
  }

  bool at_double(char c) const { return at(c) && at(c, 1); }

  ByteSet class_contents(int depth) {
    // "[]" is the empty set and matches nothing.
    if (at(']')) return {};
    ClassOperand first = class_operand(depth);
    // Once the first operand is followed by "&&" or "--", the class is a chain of that one
    // operator, e.g. "[\w--\d]" or "[\w&&[a-f]]". Union items cannot follow it.
    if (at_double('&') || at_double('-')) {
      const char op = s_[p_];
      ByteSet result = first.set;
      while (at_double(op)) {
        p_ += 2;
        // "&&&" is refused, since a third "&" after the operator is reserved.
        if (op == '&' && at('&')) fail("invalid set operation in a character class");
        const ClassOperand next = class_operand(depth);
        if (op == '&') result.intersect(next.set);
        else result.subtract(next.set);
      }
      if (!at(']')) fail("invalid set operation in a character class");
      return result;
    }
    ByteSet result;
    ClassOperand current = std::move(first);
    for (;;) {
      // A range needs single characters on both ends. "a-z" is a range, but "a--z" is a
      // subtraction, which is refused once a union has begun.
      if (current.single && at('-') && !at('-', 1)) {
        ++p_;
        const ClassOperand last = class_operand(depth);
        // "[\d-z]" fails because a class escape cannot end or start a range.
        if (!last.single) fail("invalid character class range");
        if (current.character > last.character) fail("range out of order in a character class");
        ByteSet range;
        range.add_range(current.character, last.character);
        // Folding is applied to the range as a whole, so "[a-c]" with ignore_case also holds A–C.
        if (ignore_case_) range.close_over_ascii_case();
        result.unite(range);
      } else {
        result.unite(current.set);
      }
      if (at_end() || at(']')) break;
      // An operator after union items, as in "[ab&&c]", is refused.
      if (at_double('&') || at_double('-')) fail("invalid set operation in a character class");
      current = class_operand(depth);
    }
    return result;
  }

  ClassOperand class_operand(int depth) {
    if (at_end()) fail("a character class is not closed");
    ClassOperand operand;
    if (at('[')) {
      operand.set = character_class(depth + 1);
      return operand;
    }
    char32_t character = 0;
    if (at('\\')) {
      if (p_ + 1 >= s_.size()) fail("\\ at end of pattern");
      const char next = s_[p_ + 1];
      if (std::string_view("dDsSwW").find(next) != std::string_view::npos) {
        p_ += 2;
        operand.set = class_escape_set(next);
        return operand;
      }
      if (next == 'q') fail("string literals in character classes are not supported");
      // Inside a class "\b" is the backspace character, not a word boundary.
      if (next == 'b') {
        p_ += 2;
        character = 0x08;
      } else if (std::string_view("&-!#%,:;<=>@`~").find(next) != std::string_view::npos) {
        p_ += 2;
        character = static_cast<unsigned char>(next);
      } else {
        ++p_;
        character = character_escape(true);
      }
    } else {
      const char c = s_[p_];
      // Doubled punctuators such as "!!" are reserved in "v" classes and refused.
      if (std::string_view("&!#$%*+,.:;<=>?@^`~").find(c) != std::string_view::npos && at(c, 1))
        fail("reserved double punctuator in a character class");
      // Under the "v" flag these characters must be escaped inside a class, so "[a-]" fails when
      // the range reaches "]".
      if (std::string_view("()[]{}/-\\|").find(c) != std::string_view::npos)
        fail(quoted(std::string(1, c)) + " must be escaped in a character class");
      const CodePoint decoded = decode_utf8_at(s_, p_);
      p_ += decoded.length;
      character = decoded.value;
    }
    operand.single = true;
    operand.character = character;
    operand.set.add_range(character, character);
    if (ignore_case_) operand.set.close_over_ascii_case();
    return operand;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  bool ignore_case_;
  // Counts capture groups as atom opens them, in source order; Repeat nodes derive their group
  // span from it.
  int groups_opened_ = 0;
  std::vector<std::string> group_names_;  // by group number - 1; empty for unnamed groups
};

enum class Op : std::uint8_t {
  Byte,        // byte: the byte
  Set,         // x: set
  SetRepeat,   // x: set, y: min, z: max (< 0 unbounded), greedy
  Split,       // try x, then y
  Jump,        // x
  Save,        // x: slot
  ClearSlots,  // slots [x, y)
  RepeatStart, // x: register
  RepeatCheck, // x: register; fails when the iteration consumed nothing
  LineStart,
  LineEnd,
  WordBoundary,
  NotWordBoundary,
  Look,        // ahead, negate; the assertion runs from here + 1 to its LookEnd; x: after LookEnd
  LookEnd,
  BackReference,  // x: group
  Match,
};

// One opcode with operands x, y and z, whose meaning depends on op. greedy is read by SetRepeat,
// ahead and negate by Look.
struct Instruction {
  Op op;
  bool greedy = true;
  bool ahead = true;
  bool negate = false;
  unsigned char byte = 0;
  std::int32_t x = 0, y = 0, z = 0;
  bool rememberable = true;  // see RegexProgram::memo_safe
};

// sets is indexed by the x of Set and SetRepeat. Group g saves into slots 2g and 2g + 1.
// register_count is the number of progress-check registers that emit_iteration allocated.
struct RegexProgram {
  std::vector<Instruction> code;
  std::vector<ByteSet> sets;
  int group_count = 0;
  int register_count = 0;
  bool ignore_case = false;
  // Whether what can still match from an instruction depends only on the instruction and the
  // position: true without backreferences and lookarounds, for every instruction outside the
  // body of a bounded repeat that could iterate on nothing (whose progress check reads where the
  // iteration began). A state that comes round again can then only fail, and the matcher
  // remembers the states it has seen, which keeps runs of wildcards such as "****" polynomial.
  bool memo_safe = true;
};

// Decides where a progress check is needed. Empty, assertions, lookarounds and backreferences
// count as possibly empty; a Set never does.
bool can_match_empty(const RegexNode& node) {
  switch (node.kind) {
    case RegexNode::Kind::Set: return false;
    case RegexNode::Kind::Sequence:
      return std::all_of(node.children.begin(), node.children.end(), can_match_empty);
    case RegexNode::Kind::Alternation:
      return std::any_of(node.children.begin(), node.children.end(), can_match_empty);
    case RegexNode::Kind::Group: return can_match_empty(node.children[0]);
    case RegexNode::Kind::Repeat: return node.min == 0 || can_match_empty(node.children[0]);
    default: return true;
  }
}

// Lowers a RegexNode tree to the linear program that RegexMatcher runs: Split for choices, Jump
// for loops, Save for captures.
class RegexCompiler {
 public:
  explicit RegexCompiler(RegexProgram& program) : program_(program) {}

  void emit(const RegexNode& node) {
    // The check runs at every emit, before the node's instructions are added, so a program can
    // pass the limit by one node's worth before the next emit throws.
    if (program_.code.size() > kMaxProgramSize) throw_error("regular expression too large");
    switch (node.kind) {
      case RegexNode::Kind::Empty: break;
      case RegexNode::Kind::Set: {
        const int single = node.set.single_member();
        // Single-member sets, as a literal is without ignore_case, become a Byte test.
        if (single >= 0) {
          Instruction instruction{Op::Byte};
          instruction.byte = static_cast<unsigned char>(single);
          push(instruction);
        } else {
          push(Instruction{Op::Set, true, true, false, 0, add_set(node.set)});
        }
        break;
      }
      case RegexNode::Kind::Sequence:
        for (const RegexNode& child : node.children) emit(child);
        break;
      // Three alternatives A|B|C lay out as: Split(A, L1); A; Jump end; L1: Split(B, L2); B; Jump
      // end; L2: C; end. Each Split's y and each Jump's x are patched once their targets are
      // known.
      case RegexNode::Kind::Alternation: {
        std::vector<std::size_t> jumps;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          const bool last = i + 1 == node.children.size();
          std::size_t split = 0;
          if (!last) split = push(Instruction{Op::Split, true, true, false, 0, here() + 1});
          emit(node.children[i]);
          if (!last) {
            jumps.push_back(push(Instruction{Op::Jump}));
            program_.code[split].y = here();
          }
        }
        for (std::size_t jump : jumps) program_.code[jump].x = here();
        break;
      }
      case RegexNode::Kind::Group:
        // Slots 2g and 2g + 1 hold the start and the end of group g.
        if (node.group > 0) push(Instruction{Op::Save, true, true, false, 0, 2 * node.group});
        emit(node.children[0]);
        if (node.group > 0) push(Instruction{Op::Save, true, true, false, 0, 2 * node.group + 1});
        break;
      case RegexNode::Kind::Repeat: emit_repeat(node); break;
      case RegexNode::Kind::LineStart: push(Instruction{Op::LineStart}); break;
      case RegexNode::Kind::LineEnd: push(Instruction{Op::LineEnd}); break;
      case RegexNode::Kind::WordBoundary: push(Instruction{Op::WordBoundary}); break;
      case RegexNode::Kind::NotWordBoundary: push(Instruction{Op::NotWordBoundary}); break;
      // The layout is Look, body, LookEnd; x points past LookEnd, where the match continues after
      // the assertion.
      case RegexNode::Kind::Look: {
        program_.memo_safe = false;
        const std::size_t look = push(Instruction{Op::Look, true, node.ahead, node.negate});
        emit(node.children[0]);
        push(Instruction{Op::LookEnd});
        program_.code[look].x = here();
        break;
      }
      case RegexNode::Kind::BackReference:
        program_.memo_safe = false;
        push(Instruction{Op::BackReference, true, true, false, 0, node.group});
        break;
    }
  }

 private:
  std::int32_t here() const { return static_cast<std::int32_t>(program_.code.size()); }
  std::size_t push(Instruction instruction) {
    // Marks the instruction as not rememberable while a bounded repeat that can iterate on nothing
    // is being emitted.
    instruction.rememberable = unrememberable_depth_ == 0;
    program_.code.push_back(instruction);
    return program_.code.size() - 1;
  }
  std::int32_t add_set(const ByteSet& set) {
    program_.sets.push_back(set);
    return static_cast<std::int32_t>(program_.sets.size() - 1);
  }

  // ClearSlots resets the captures inside the repeated atom at each iteration, so "(?:(a)|b)*" on
  // "ab" leaves group 1 unset, as in JavaScript. RepeatStart and RepeatCheck make an iteration
  // fail if it consumed nothing.
  void emit_iteration(const RegexNode& node, bool check_progress) {
    const RegexNode& child = node.children[0];
    if (node.end_group > node.first_group)
      push(Instruction{Op::ClearSlots, true, true, false, 0, 2 * node.first_group, 2 * node.end_group});
    int reg = -1;
    if (check_progress && can_match_empty(child)) {
      reg = program_.register_count++;
      push(Instruction{Op::RepeatStart, true, true, false, 0, reg});
    }
    emit(child);
    if (reg >= 0) push(Instruction{Op::RepeatCheck, true, true, false, 0, reg});
  }

  void emit_repeat(const RegexNode& node) {
    const RegexNode& child = node.children[0];
    // A repeated Set is one SetRepeat instruction, with min and max counted at run time rather
    // than unrolled.
    if (child.kind == RegexNode::Kind::Set) {
      Instruction instruction{Op::SetRepeat, node.greedy, true, false, 0, add_set(child.set), node.min, node.max};
      push(instruction);
      return;
    }
    // "{0}" emits nothing, so the atom is never tried.
    if (node.max == 0) return;
    for (int i = 0; i < node.min; ++i) emit_iteration(node, false);
    // Unbounded tail: loop: Split(body, exit); body; Jump loop. A greedy loop tries the body
    // first, a lazy one the exit first.
    if (node.max < 0) {
      const std::int32_t loop = here();
      const std::size_t split = push(Instruction{Op::Split});
      emit_iteration(node, true);
      push(Instruction{Op::Jump, true, true, false, 0, loop});
      set_split(split, node.greedy, here());
      return;
    }
    // Bounded tail, unrolled: "(ab){1,3}" emits ab, then Split, ab, Split, ab. Every Split leaves
    // to the same end.
    std::vector<std::size_t> splits;
    const bool checks_progress = can_match_empty(child);
    for (int i = node.min; i < node.max; ++i) {
      splits.push_back(push(Instruction{Op::Split}));
      if (checks_progress) ++unrememberable_depth_;
      emit_iteration(node, true);
      if (checks_progress) --unrememberable_depth_;
    }
    for (std::size_t split : splits) set_split(split, node.greedy, here());
  }

  // A greedy split tries the body first and the exit second; a lazy one does the reverse.
  void set_split(std::size_t split, bool greedy, std::int32_t exit) {
    const auto body = static_cast<std::int32_t>(split + 1);
    program_.code[split].x = greedy ? body : exit;
    program_.code[split].y = greedy ? exit : body;
  }

  RegexProgram& program_;
  int unrememberable_depth_ = 0;
};

RegexProgram compile_regex(std::string_view source, bool ignore_case) {
  RegexParser parser(source, ignore_case);
  const RegexNode root = parser.parse();
  RegexProgram program;
  program.group_count = parser.group_count();
  program.ignore_case = ignore_case;
  RegexCompiler(program).emit(root);
  // Match is the final instruction. The generated source is anchored by "^" and "$", so reaching
  // Match means the whole text matched.
  program.code.push_back(Instruction{Op::Match});
  return program;
}

// Undo records and retry points of the backtracking matcher.
struct Backtrack {
  enum Kind : std::int32_t { Branch, RestoreSlot, RestoreRegister, GreedyRepeat, LazyRepeat };
  Kind kind;
  std::int32_t a;  // Branch, repeats: pc; restores: slot / register
  std::int32_t b;  // Branch, repeats: position; restores: old value
  std::int32_t c;  // GreedyRepeat: lowest end; LazyRepeat: start position
};

// Reused across matches on one thread. run_regex resets every field before a run, but vector
// capacity stays.
struct MatchState {
  std::vector<Backtrack> stack;
  std::vector<std::int32_t> slots;
  std::vector<std::int32_t> registers;
  std::vector<std::uint64_t> visited;  // one bit per (instruction, position), when memo_safe
  bool remember_states = false;
  // The number of steps left in the current match; run_regex sets it.
  long budget = 0;
};

// Past this many (instruction, position) states the matcher does without the record of states
// seen (and leans on the step budget instead).
constexpr std::size_t kMaxRememberedStates = std::size_t{1} << 22;

// A pathological pattern could backtrack for ages (lookarounds and backreferences rule out the
// record of states seen); past this many steps the match is abandoned and counts as no match.
// Real URL patterns need a few dozen.
constexpr long kMatchStepBudget = 1L << 20;

// Runs a RegexProgram over one text with an explicit backtrack stack rather than recursion. The
// exception is a lookaround, which recurses into run once per attempt. All mutable state lives in
// the shared MatchState.
class RegexMatcher {
 public:
  RegexMatcher(const RegexProgram& program, std::string_view text, MatchState& state)
      : program_(program), text_(text), n_(static_cast<std::int32_t>(text.size())), state_(state) {}

  // Runs from `pc` at `pos`; returns the end position, or -1. With `required_end` set, a LookEnd
  // only succeeds there (lookbehind). The frames a success leaves above entry stay for the caller.
  std::int32_t run(std::int32_t pc, std::int32_t pos, std::int32_t required_end) {
    // Frames below base belong to an enclosing run, such as the caller of a lookaround, and are
    // never popped here.
    const std::size_t base = state_.stack.size();
    auto& stack = state_.stack;
    for (;;) {
      // Counts one step per instruction executed, including the first after each resumed retry
      // point. Running out returns -1, which run_regex reports as no match.
      if (--state_.budget < 0) return -1;
      const Instruction& in = program_.code[pc];
      bool ok = false;
      const bool remembered = state_.remember_states && in.rememberable;
      if (remembered) {
        // A state seen before either failed or is an enclosing loop coming round on no input,
        // which JavaScript refuses as well.
        const std::size_t bit = static_cast<std::size_t>(pc) * static_cast<std::size_t>(n_ + 1) + pos;
        std::uint64_t& word = state_.visited[bit >> 6];
        const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
        if (word & mask) goto backtrack;
        word |= mask;
      }
      switch (in.op) {
        case Op::Byte:
          if (pos < n_ && static_cast<unsigned char>(text_[pos]) == in.byte) {
            ++pos;
            ++pc;
            ok = true;
          }
          break;
        case Op::Set:
          if (pos < n_ && program_.sets[in.x].has(static_cast<unsigned char>(text_[pos]))) {
            ++pos;
            ++pc;
            ok = true;
          }
          break;
        case Op::SetRepeat: {
          const ByteSet& set = program_.sets[in.x];
          std::int32_t end = pos;
          while (end - pos < in.y && end < n_ && set.has(static_cast<unsigned char>(text_[end]))) ++end;
          if (end - pos < in.y) break;
          if (in.greedy) {
            std::int32_t longest = end;
            while (longest < n_ && (in.z < 0 || longest - pos < in.z) && set.has(static_cast<unsigned char>(text_[longest])))
              ++longest;
            // With set [a], min 1, on "aaab" from pos 0: end = 1 and longest = 3, so the frame is
            // (pc + 1, 2, 1) and matching goes on at 3. Backtracking then resumes at 2 and then at
            // 1, giving back one byte at a time.
            if (longest > end) stack.push_back({Backtrack::GreedyRepeat, pc + 1, longest - 1, end});
            pos = longest;
          } else {
            // A lazy repeat takes the minimum and leaves a frame that can grow it one byte at a
            // time, when max allows more.
            if (in.z < 0 || in.z > in.y) stack.push_back({Backtrack::LazyRepeat, pc, end, pos});
            pos = end;
          }
          ++pc;
          ok = true;
          break;
        }
        case Op::Split:
          // The alternative y is resumed at the current position if the path through x fails.
          stack.push_back({Backtrack::Branch, in.y, pos, 0});
          pc = in.x;
          ok = true;
          break;
        case Op::Jump:
          pc = in.x;
          ok = true;
          break;
        case Op::Save:
          // The old value is recorded first, so backtracking past this point restores it.
          stack.push_back({Backtrack::RestoreSlot, in.x, state_.slots[in.x], 0});
          state_.slots[in.x] = pos;
          ++pc;
          ok = true;
          break;
        case Op::ClearSlots:
          for (std::int32_t slot = in.x; slot < in.y; ++slot) {
            // Only slots that are set are recorded and cleared, which keeps the stack short on
            // repeats without captures.
            if (state_.slots[slot] < 0) continue;
            stack.push_back({Backtrack::RestoreSlot, slot, state_.slots[slot], 0});
            state_.slots[slot] = -1;
          }
          ++pc;
          ok = true;
          break;
        case Op::RepeatStart:
          // When states are remembered, a revisit at the same position has already failed, so the
          // register is not needed.
          if (remembered) {
            ++pc;
            ok = true;
            break;
          }
          stack.push_back({Backtrack::RestoreRegister, in.x, state_.registers[in.x], 0});
          state_.registers[in.x] = pos;
          ++pc;
          ok = true;
          break;
        case Op::RepeatCheck:
          // Fails when the iteration started at this same position, which stops an empty iteration
          // from looping forever.
          if (remembered || pos != state_.registers[in.x]) {
            ++pc;
            ok = true;
          }
          break;
        case Op::LineStart:
          if (pos == 0) ++pc, ok = true;
          break;
        case Op::LineEnd:
          if (pos == n_) ++pc, ok = true;
          break;
        case Op::WordBoundary:
        case Op::NotWordBoundary: {
          const bool before = pos > 0 && is_word_byte(static_cast<unsigned char>(text_[pos - 1]));
          const bool after = pos < n_ && is_word_byte(static_cast<unsigned char>(text_[pos]));
          if ((before != after) == (in.op == Op::WordBoundary)) ++pc, ok = true;
          break;
        }
        case Op::Look: {
          // mark is where the assertion's own frames begin, so they can be dropped or filtered
          // after it.
          const std::size_t mark = stack.size();
          bool found = false;
          if (in.ahead) {
            found = run(pc + 1, pos, -1) >= 0;
          } else {
            // Tries starts from pos back to 0, the shortest stretch first; the sub-run must end
            // exactly at pos.
            for (std::int32_t start = pos; start >= 0 && !found && state_.budget >= 0; --start)
              found = run(pc + 1, start, pos) >= 0;
          }
          if (state_.budget < 0) return -1;
          if (found) {
            // Assertions are atomic: their retry points go, their captures stay (positive
            // assertions only) together with the records that undo them.
            if (in.negate) {
              // A negative assertion that matched fails the path, and everything it did is undone.
              unwind(mark);
            } else {
              // Only the undo records are kept. Captures made inside stay, yet are still restored
              // if matching later backtracks past this point.
              std::size_t kept = mark;
              for (std::size_t i = mark; i < stack.size(); ++i)
                if (stack[i].kind == Backtrack::RestoreSlot || stack[i].kind == Backtrack::RestoreRegister)
                  stack[kept++] = stack[i];
              stack.resize(kept);
            }
          }
          if (found != in.negate) {
            pc = in.x;
            ok = true;
          }
          break;
        }
        case Op::LookEnd:
          // A lookahead ends anywhere. A lookbehind ends only at required_end; otherwise it fails
          // and backtracks to another way of matching.
          if (required_end < 0 || pos == required_end) return pos;
          break;
        case Op::BackReference: {
          const std::int32_t start = state_.slots[2 * in.x];
          const std::int32_t end = state_.slots[2 * in.x + 1];
          // A backreference to a group that has not matched matches the empty string, as in
          // JavaScript.
          if (start < 0 || end < 0) {
            ++pc;
            ok = true;
            break;
          }
          const std::int32_t length = end - start;
          // pos + length cannot overflow, since run_regex keeps the text under half of INT32_MAX.
          if (pos + length > n_) break;
          const std::string_view captured = text_.substr(start, length);
          const std::string_view here = text_.substr(pos, length);
          if (program_.ignore_case ? equals_ignoring_ascii_case(captured, here) : captured == here) {
            pos += length;
            ++pc;
            ok = true;
          }
          break;
        }
        case Op::Match: return pos;
      }
      if (ok) continue;
    backtrack:
      // Backtrack to the latest retry point, undoing what came after it.
      for (;;) {
        // Reaching the caller's frames means every retry point of this run failed.
        if (stack.size() <= base) return -1;
        const Backtrack frame = stack.back();
        stack.pop_back();
        if (frame.kind == Backtrack::RestoreSlot) {
          state_.slots[frame.a] = frame.b;
        } else if (frame.kind == Backtrack::RestoreRegister) {
          state_.registers[frame.a] = frame.b;
        } else if (frame.kind == Backtrack::Branch) {
          pc = frame.a;
          pos = frame.b;
          break;
        } else if (frame.kind == Backtrack::GreedyRepeat) {
          // Re-pushes itself one byte shorter until the repeat is back at its minimum end c.
          if (frame.b > frame.c) stack.push_back({Backtrack::GreedyRepeat, frame.a, frame.b - 1, frame.c});
          pc = frame.a;
          pos = frame.b;
          break;
        } else {
          // Grows the lazy repeat by one byte if max and the set allow it; otherwise the frame is
          // dropped and backtracking goes on.
          const Instruction& repeat = program_.code[frame.a];
          if ((repeat.z < 0 || frame.b - frame.c < repeat.z) && frame.b < n_ &&
              program_.sets[repeat.x].has(static_cast<unsigned char>(text_[frame.b]))) {
            stack.push_back({Backtrack::LazyRepeat, frame.a, frame.b + 1, frame.c});
            pc = frame.a + 1;
            pos = frame.b + 1;
            break;
          }
        }
      }
    }
  }

 private:
  // Undoes slot and register changes down to mark and drops any retry points above it.
  void unwind(std::size_t mark) {
    auto& stack = state_.stack;
    while (stack.size() > mark) {
      const Backtrack frame = stack.back();
      stack.pop_back();
      if (frame.kind == Backtrack::RestoreSlot) state_.slots[frame.a] = frame.b;
      else if (frame.kind == Backtrack::RestoreRegister) state_.registers[frame.a] = frame.b;
    }
  }

  const RegexProgram& program_;
  std::string_view text_;
  std::int32_t n_;
  MatchState& state_;
};

// Matches the whole text; on success the slots of `state` hold the groups (2g, 2g + 1).
bool run_regex(const RegexProgram& program, std::string_view text, MatchState& state) {
  // Positions are int32. Halving the limit keeps sums such as pos + length within range.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return false;
  state.stack.clear();
  // Two slots per group plus pair 0, which the program never saves. -1 means unset.
  state.slots.assign(2 * (program.group_count + 1), -1);
  state.registers.assign(program.register_count, -1);
  state.budget = kMatchStepBudget;
  // One bit per (instruction, position). With 1000 instructions and a 4000-byte text, that is
  // 4,001,000 states, just under the limit of 1 << 22 (4,194,304).
  const std::size_t states = program.code.size() * (text.size() + 1);
  state.remember_states = program.memo_safe && states <= kMaxRememberedStates;
  if (state.remember_states) state.visited.assign((states + 63) / 64, 0);
  const bool matched = RegexMatcher(program, text, state).run(0, 0, -1) >= 0;
  // A runaway match can leave megabytes of retry points; the thread need not keep them.
  if (state.stack.capacity() > (std::size_t{1} << 16)) std::vector<Backtrack>().swap(state.stack);
  return matched;
}

// One state per thread, so matches on different threads share nothing. A caller reads the slots
// before the next match on the same thread overwrites them.
MatchState& thread_match_state() {
  thread_local MatchState state;
  return state;
}

// ---- Canonicalisation of component text ------------------------------------------------------
//
// Fixed text in a pattern is canonicalised the way the URL parser would write it, so a pattern
// written "café.com" matches the host "xn--caf-dma.com". Each callback runs the URL parser
// (through the setters of a dummy URL) on the piece of text.

const Url& dummy_url() {
  // Parsed once, in a function-local static that the language initialises once even with several
  // threads; each canonicaliser copies it and applies one setter.
  static const Url url = Url::parse("https://dummy.invalid/").value_or(Url{});
  return url;
}

// Parses value + "://dummy.invalid/" and takes the scheme, so "HTTP" gives "http". Text that
// cannot form a scheme, such as "1x", fails the parse and throws. Empty text stays empty here, as
// it does in each canonicaliser.
std::string canonicalize_protocol(std::string_view value) {
  if (value.empty()) return {};
  const auto parsed = Url::parse(std::string(value) + "://dummy.invalid/");
  if (!parsed) throw_error(quoted(value) + " is not a valid protocol");
  return parsed->scheme;
}

// The setter percent-encodes with the userinfo set, so "a b" becomes "a%20b".
std::string canonicalize_username(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  if (!url.set_username(value)) throw_error(quoted(value) + " is not a valid username");
  return url.username;
}

std::string canonicalize_password(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  if (!url.set_password(value)) throw_error(quoted(value) + " is not a valid password");
  return url.password;
}

std::string canonicalize_hostname_for(std::string_view value, std::string_view protocol) {
  if (value.empty()) return {};
  Url url = dummy_url();
  // The scheme decides between a domain (special schemes) and an opaque host.
  if (!protocol.empty()) url.scheme = std::string(protocol);
  if (!url.set_hostname(value)) throw_error(quoted(value) + " is not a valid hostname");
  // A setter that accepted the value leaves a host; an empty string stands in when it leaves none.
  return url.host.value_or(std::string());
}

std::string canonicalize_hostname(std::string_view value) { return canonicalize_hostname_for(value, {}); }

// Applied only to fixed text inside a bracketed hostname pattern. The address itself is not
// parsed, only limited to hex digits, brackets and colons, and lowercased: "[::AB]" gives
// "[::ab]".
std::string canonicalize_ipv6_hostname(std::string_view value) {
  std::string result;
  for (char c : value) {
    if (!is_ascii_hex_digit(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':')
      throw_error(quoted(value) + " is not a valid IPv6 hostname");
    result += ascii_lower(c);
  }
  return result;
}

std::string canonicalize_port_for(std::string_view value, std::string_view protocol) {
  if (value.empty()) return {};
  Url url = dummy_url();
  // The scheme decides which port is the default one, written as no port; without a protocol no
  // port is a default one ("443*" keeps its "443"). A file URL refuses a port through the setter,
  // and "file" has no default port, like any scheme that is not special.
  url.scheme = protocol.empty() || protocol == "file" ? std::string("x-no-default-port") : std::string(protocol);
  if (!url.set_port(value)) throw_error(quoted(value) + " is not a valid port");
  return url.port ? std::to_string(*url.port) : std::string();
}

std::string canonicalize_port(std::string_view value) { return canonicalize_port_for(value, {}); }

std::string canonicalize_pathname(std::string_view value) {
  if (value.empty()) return {};
  // The piece may be the middle of a path: a made-up first segment keeps the parser from adding a
  // slash or eating a leading dot segment, and is cut off again afterwards.
  const bool leading_slash = value.front() == '/';
  std::string modified = leading_slash ? "" : "/-";
  modified += value;
  Url url = dummy_url();
  if (!url.set_pathname(modified)) throw_error(quoted(value) + " is not a valid pathname");
  std::string result = url.pathname();
  // "./x" becomes "/-./x", which the parser keeps because "-." is no dot segment. Cutting the
  // first two bytes then gives back "./x".
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

std::string canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return {};
  // What the opaque-path state of the URL parser keeps: text up to a "?" or "#", with C0
  // controls and non-ASCII percent-encoded, and a space encoded only right before such a mark.
  const std::size_t end = value.find_first_of("?#");
  std::string_view kept = value.substr(0, end);
  // "a ?x" keeps "a " and ends up as "a%20", while "a b" has no mark and keeps its space as is.
  bool space_before_mark = end != std::string_view::npos && !kept.empty() && kept.back() == ' ';
  if (space_before_mark) kept.remove_suffix(1);
  std::string result = percent_encode(kept, PercentEncodeSet::C0Control);
  if (space_before_mark) result += "%20";
  return result;
}

std::string canonicalize_search(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  // The setter drops one leading "?", which must not be the caller's.
  if (!url.set_search("?" + std::string(value))) throw_error(quoted(value) + " is not a valid search");
  return url.query.value_or(std::string());
}

std::string canonicalize_hash(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  if (!url.set_hash("#" + std::string(value))) throw_error(quoted(value) + " is not a valid hash");
  return url.fragment.value_or(std::string());
}

// ---- Components ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// One compiled component: its normalised pattern text, its group names and one of four ways to
// match. Only Regex runs the regexp engine; the others answer from exact_ or without looking at
// the text.
class Component {
 public:
  Component() = default;

  static Component compile(std::string_view input, EncodingCallback encode, const ComponentOptions& options) {
    Component component;
    const std::vector<Part> parts = PatternParser(input, options, encode).parse();
    component.pattern_ = generate_pattern_string(parts, options);
    component.ignore_case_ = options.ignore_case;
    for (const Part& part : parts)
      if (part.type == PartType::Regexp) component.has_regexp_groups_ = true;
    // The regexp source is built even when no regexp is compiled, because it fills names_, which
    // exec uses for every kind.
    const std::string regexp = generate_regular_expression(parts, options, component.names_);

    // Most components are "*", plain text or plain text then "*"; those need no matcher at all.
    // (".*" stops at line breaks, which canonical component texts never hold.)
    if (parts.size() == 1 && parts[0].type == PartType::FullWildcard && parts[0].prefix.empty() &&
        parts[0].suffix.empty() && parts[0].modifier == PartModifier::None) {
      component.kind_ = Kind::Anything;
    } else if (const auto prefix = literal_prefix_of_wildcard(parts)) {
      component.kind_ = Kind::PrefixThenAnything;
      component.exact_ = *prefix;
    } else if (std::all_of(parts.begin(), parts.end(), [](const Part& part) {
                 return part.type == PartType::FixedText && part.modifier == PartModifier::None;
               })) {
      component.kind_ = Kind::Exact;
      for (const Part& part : parts) component.exact_ += part.value;
    } else {
      component.kind_ = Kind::Regex;
      component.program_ = compile_regex(regexp, options.ignore_case);
    }
    return component;
  }

  // "/*" and "/app/*": fixed text then a bare "*", which is a prefix test.
  static std::optional<std::string> literal_prefix_of_wildcard(const std::vector<Part>& parts) {
    auto bare_wildcard = [](const Part& part) {
      return part.type == PartType::FullWildcard && part.suffix.empty() && part.modifier == PartModifier::None;
    };
    if (parts.size() == 1 && bare_wildcard(parts[0]) && !parts[0].prefix.empty()) return parts[0].prefix;
    if (parts.size() == 2 && parts[0].type == PartType::FixedText && parts[0].modifier == PartModifier::None &&
        bare_wildcard(parts[1]) && parts[1].prefix.empty())
      return parts[0].value;
    return std::nullopt;
  }

  const std::string& pattern() const { return pattern_; }
  bool has_regexp_groups() const { return has_regexp_groups_; }

  // Answers whether the text matches, without collecting groups; UrlPattern::test goes through
  // here.
  bool matches(std::string_view input) const {
    switch (kind_) {
      case Kind::Anything: return true;
      case Kind::Exact: return ignore_case_ ? equals_ignoring_ascii_case(input, exact_) : input == exact_;
      case Kind::PrefixThenAnything: return has_prefix(input);
      case Kind::Regex: return run_regex(program_, input, thread_match_state());
    }
    return false;
  }

  bool has_prefix(std::string_view input) const {
    if (input.size() < exact_.size()) return false;
    const std::string_view head = input.substr(0, exact_.size());
    return ignore_case_ ? equals_ignoring_ascii_case(head, exact_) : head == exact_;
  }

  std::optional<UrlPatternComponentResult> exec(std::string_view input) const {
    UrlPatternComponentResult result;
    result.input = std::string(input);
    switch (kind_) {
      // The single group of "*" (named "0", or its custom name) is the whole input.
      case Kind::Anything: result.groups.emplace_back(names_[0], std::string(input)); break;
      case Kind::Exact:
        if (!matches(input)) return std::nullopt;
        break;
      case Kind::PrefixThenAnything:
        if (!has_prefix(input)) return std::nullopt;
        result.groups.emplace_back(names_[0], std::string(input.substr(exact_.size())));
        break;
      case Kind::Regex: {
        MatchState& state = thread_match_state();
        if (!run_regex(program_, input, state)) return std::nullopt;
        for (std::size_t i = 0; i < names_.size(); ++i) {
          const std::int32_t start = state.slots[2 * (i + 1)];
          const std::int32_t end = state.slots[2 * (i + 1) + 1];
          std::optional<std::string> value;
          // A group that took no part in the match gives nullopt, not an empty string.
          if (start >= 0 && end >= start) value = std::string(input.substr(start, end - start));
          result.groups.emplace_back(names_[i], std::move(value));
        }
        break;
      }
    }
    return result;
  }

  // Tries the component against each of the six special schemes. A protocol such as "http{s}?"
  // therefore counts as special.
  bool matches_special_scheme() const {
    return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                       [this](std::string_view scheme) { return matches(scheme); });
  }

 private:
  enum class Kind : std::uint8_t { Anything, Exact, PrefixThenAnything, Regex };
  Kind kind_ = Kind::Anything;
  std::string pattern_;
  std::vector<std::string> names_;
  bool has_regexp_groups_ = false;
  bool ignore_case_ = false;
  // Holds the whole text for Exact and the prefix for PrefixThenAnything.
  std::string exact_;
  // Compiled only for Kind::Regex; left empty otherwise.
  RegexProgram program_;
};

// ---- Constructor strings ---------------------------------------------------------------------

class ConstructorStringParser {
 public:
  // Tokenizes leniently, so a ":" that starts no group name still becomes an InvalidChar token the
  // state machine can see. input must outlive the parser, since tokens view it.
  explicit ConstructorStringParser(std::string_view input)
      : input_(input), tokens_(tokenize(input, TokenizePolicy::Lenient)) {}

  UrlPatternInit parse() {
    while (token_index_ < tokens_.size()) {
      // Reset to 1 each round; change_state and rewind set it to 0, so the token they leave
      // token_index_ on is handled next round.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::End) {
        // No protocol was found, so the input is relative: a leading "#" or "?" starts there, and
        // anything else is a pathname.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) change_state(State::Hash, 1);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else change_state(State::Pathname, 0);
          token_index_ += token_increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind_and_set_state(State::Hostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside "{...}" are skipped, so a ":" or "/" there does not split components.
      if (is_group_open()) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (is_group_close()) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          if (is_protocol_suffix()) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          if (is_protocol_suffix()) {
            compute_protocol_matches_special_scheme();
            State next = State::Pathname;
            std::size_t skip = 1;
            // Skips the ":" and both slashes, three tokens in all.
            if (next_is_authority_slashes()) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_matches_special_scheme_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An "@" in the authority means there is a username; the text is re-read from its start
          // in that state.
          if (is_identity_terminator()) rewind_and_set_state(State::Username);
          else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) rewind_and_set_state(State::Hostname);
          break;
        case State::Username:
          if (is_password_prefix()) change_state(State::Password, 1);
          else if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Colons inside "[...]" belong to an IPv6 address, not to a port.
          if (is_ipv6_open()) ++hostname_ipv6_bracket_depth_;
          else if (is_ipv6_close()) --hostname_ipv6_bracket_depth_;
          else if (is_port_prefix() && hostname_ipv6_bracket_depth_ == 0) change_state(State::Port, 1);
          else if (is_pathname_start()) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Port:
          if (is_pathname_start()) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done: break;
      }
      token_index_ += token_increment_;
    }
    // A pattern that names a hostname but no port matches only URLs without a port.
    if (result_.hostname && !result_.port) result_.port = std::string();
    return std::move(result_);
  }

 private:
  enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

  std::optional<std::string>* field(State state) {
    switch (state) {
      case State::Protocol: return &result_.protocol;
      case State::Username: return &result_.username;
      case State::Password: return &result_.password;
      case State::Hostname: return &result_.hostname;
      case State::Port: return &result_.port;
      case State::Pathname: return &result_.pathname;
      case State::Search: return &result_.search;
      case State::Hash: return &result_.hash;
      default: return nullptr;
    }
  }

  // Stores the text since component_start_ in the current state's field, then fills in components
  // that the jump skips.
  void change_state(State new_state, std::size_t skip) {
    if (std::optional<std::string>* current = field(state_)) *current = make_component_string();
    if (state_ != State::Init && new_state != State::Done) {
      const bool before_hostname = state_ == State::Protocol || state_ == State::Authority ||
                                   state_ == State::Username || state_ == State::Password;
      const bool before_pathname = before_hostname || state_ == State::Hostname || state_ == State::Port;
      if (before_hostname &&
          (new_state == State::Port || new_state == State::Pathname || new_state == State::Search ||
           new_state == State::Hash) &&
          !result_.hostname) {
        // Leaving the authority parts for a later component without a hostname gives an empty
        // hostname.
        result_.hostname = std::string();
      }
      if (before_pathname && (new_state == State::Search || new_state == State::Hash) && !result_.pathname) {
        // Skipping the pathname gives "/" for a special scheme and "" otherwise.
        result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
      }
      if ((before_pathname || state_ == State::Pathname) && new_state == State::Hash && !result_.search) {
        result_.search = std::string();
      }
    }
    state_ = new_state;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Goes back to the component's first token so that the tokens are read again under the new
  // state.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }

  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }

  // Past the end this returns the End token, so lookaheads such as the "//" check need no bounds
  // checks.
  const Token& safe_token(std::size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }

  // Only a Char, EscapedChar or InvalidChar with exactly this byte counts. A ":" that starts a
  // Name token, as in "x:y", is no protocol suffix.
  bool is_non_special_pattern_char(std::size_t index, char value) const {
    const Token& token = safe_token(index);
    if (token.value.size() != 1 || token.value[0] != value) return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }

  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, '/') && is_non_special_pattern_char(token_index_ + 2, '/');
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, '@'); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, '/'); }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, '#'); }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, '['); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, ']'); }
  bool is_group_open() const { return tokens_[token_index_].type == TokenType::Open; }
  bool is_group_close() const { return tokens_[token_index_].type == TokenType::Close; }

  // A "?" right after a Name, Regexp, "}" or "*" is that group's modifier, as in "/:id?". After
  // plain text, as in "/foo?bar", it starts the search.
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, '?')) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = safe_token(token_index_ - 1).type;
    return !(previous == TokenType::Name || previous == TokenType::Regexp || previous == TokenType::Close ||
             previous == TokenType::Asterisk);
  }

  // Takes the raw input bytes between the two token offsets, so escapes and group syntax stay as
  // written.
  std::string make_component_string() const {
    const Token& token = tokens_[token_index_];
    const std::size_t start = safe_token(component_start_).index;
    return std::string(input_.substr(start, token.index - start));
  }

  // Compiles the protocol text as a pattern, so a bad protocol throws here and
  // parse_constructor_string reports it.
  void compute_protocol_matches_special_scheme() {
    const Component protocol = Component::compile(make_component_string(), canonicalize_protocol, kDefaultOptions);
    if (protocol.matches_special_scheme()) protocol_matches_special_scheme_ = true;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int hostname_ipv6_bracket_depth_ = 0;
  // Set once and never cleared; it decides the pathname default and whether a slashless protocol
  // has an authority.
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::Init;
};

// ---- Component dictionaries ------------------------------------------------------------------

enum class InitType { Pattern, Url };

// For patterns, text taken from a base URL is escaped so it stays literal: base search "a*b"
// becomes "a\*b".
std::string process_base_url_string(std::string_view input, InitType type) {
  return type == InitType::Pattern ? escape_pattern_string(input) : std::string(input);
}

// For patterns, an escaped slash "\/" or a group opening "{/" also counts as absolute.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// The standard's "process a URLPatternInit". For inputs (type Url) every component starts out
// empty, for patterns absent.
UrlPatternInit process_init(const UrlPatternInit& init, InitType type) {
  UrlPatternInit result;
  if (type == InitType::Url) {
    result.protocol = result.username = result.password = result.hostname = result.port = result.pathname =
        result.search = result.hash = std::string();
  }
  std::optional<Url> base;
  if (init.base_url) {
    base = Url::parse(*init.base_url);
    if (!base) throw_error("the base URL " + quoted(*init.base_url) + " does not parse");
    const bool has_protocol = init.protocol.has_value();
    const bool has_hostname = has_protocol || init.hostname.has_value();
    const bool has_port = has_hostname || init.port.has_value();
    const bool has_pathname = has_port || init.pathname.has_value();
    const bool has_search = has_pathname || init.search.has_value();
    const bool has_hash = has_search || init.hash.has_value();
    const bool has_username = has_port || init.username.has_value();
    const bool has_password = has_username || init.password.has_value();
    if (!has_protocol) result.protocol = process_base_url_string(base->scheme, type);
    // Usernames and passwords are never inherited from the base by patterns.
    if (type != InitType::Pattern && !has_username) result.username = process_base_url_string(base->username, type);
    if (type != InitType::Pattern && !has_password) result.password = process_base_url_string(base->password, type);
    if (!has_hostname) result.hostname = process_base_url_string(base->host.value_or(std::string()), type);
    if (!has_port) result.port = base->port ? std::to_string(*base->port) : std::string();
    if (!has_pathname) result.pathname = process_base_url_string(base->pathname(), type);
    if (!has_search) result.search = process_base_url_string(base->query.value_or(std::string()), type);
    if (!has_hash) result.hash = process_base_url_string(base->fragment.value_or(std::string()), type);
  }
  const bool canonicalize = type == InitType::Url;
  if (init.protocol) {
    std::string_view stripped = *init.protocol;
    // One trailing ":" is dropped, so "https:" and "https" mean the same.
    if (!stripped.empty() && stripped.back() == ':') stripped.remove_suffix(1);
    result.protocol = canonicalize ? canonicalize_protocol(stripped) : std::string(stripped);
  }
  if (init.username) result.username = canonicalize ? canonicalize_username(*init.username) : *init.username;
  if (init.password) result.password = canonicalize ? canonicalize_password(*init.password) : *init.password;
  // The protocol may come from the base; hostname and port are canonicalised for it.
  const std::string protocol = result.protocol.value_or(std::string());
  if (init.hostname)
    result.hostname = canonicalize ? canonicalize_hostname_for(*init.hostname, protocol) : *init.hostname;
  if (init.port) result.port = canonicalize ? canonicalize_port_for(*init.port, protocol) : *init.port;
  if (init.pathname) {
    std::string pathname = *init.pathname;
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      const std::string base_path = process_base_url_string(base->pathname(), type);
      const std::size_t slash = base_path.rfind('/');
      // A relative pathname is resolved against the base's directory: base path "/a/b" with "c"
      // gives "/a/c".
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (canonicalize) {
      // An empty protocol is treated like a special one here.
      pathname = protocol.empty() || is_special_scheme(protocol) ? canonicalize_pathname(pathname)
                                                                      : canonicalize_opaque_pathname(pathname);
    }
    result.pathname = std::move(pathname);
  }
  if (init.search) {
    std::string_view stripped = *init.search;
    if (!stripped.empty() && stripped.front() == '?') stripped.remove_prefix(1);
    result.search = canonicalize ? canonicalize_search(stripped) : std::string(stripped);
  }
  if (init.hash) {
    std::string_view stripped = *init.hash;
    if (!stripped.empty() && stripped.front() == '#') stripped.remove_prefix(1);
    result.hash = canonicalize ? canonicalize_hash(stripped) : std::string(stripped);
  }
  return result;
}

bool hostname_pattern_is_ipv6(std::string_view input) {
  if (input.size() < 2) return false;
  // "[", "{[" or "\[" at the start: "[::1]" and "{[::1]}" are IPv6 patterns.
  return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

void require_utf8(const std::optional<std::string>& text, std::string_view what) {
  if (text && !is_valid_utf8(*text)) throw_error("the " + std::string(what) + " is not valid UTF-8");
}

// Five digits at most (65535), so eight bytes are enough.
std::string port_text(std::optional<std::uint16_t> port, std::array<char, 8>& buffer) {
  if (!port) return {};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *port).ptr;
  return std::string(buffer.data(), end);
}

}  // namespace

struct UrlPattern::Impl {
  Component protocol, username, password, hostname, port, pathname, search, hash;

  // Tests the cheaper components first and the pathname last, because url.pathname() builds a
  // string.
  bool matches(const Url& url) const {
    // A null host is matched as the empty string.
    if (!protocol.matches(url.scheme) || !hostname.matches(url.host ? std::string_view(*url.host) : "")) return false;
    char digits[8];
    std::string_view port_digits;
    if (url.port) port_digits = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, *url.port).ptr - digits);
    if (!port.matches(port_digits) || !username.matches(url.username) || !password.matches(url.password)) return false;
    if (!search.matches(url.query ? std::string_view(*url.query) : "")) return false;
    if (!hash.matches(url.fragment ? std::string_view(*url.fragment) : "")) return false;
    return pathname.matches(url.pathname());
  }

  // Components are tried in a fixed order, and the first one that fails ends the match with
  // nullopt.
  std::optional<UrlPatternResult> exec(const UrlPatternInit& values) const {
    UrlPatternResult result;
    const std::pair<const Component*, UrlPatternComponentResult*> components[] = {
        {&protocol, &result.protocol}, {&username, &result.username}, {&password, &result.password},
        {&hostname, &result.hostname}, {&port, &result.port},         {&pathname, &result.pathname},
        {&search, &result.search},     {&hash, &result.hash}};
    const std::optional<std::string>* texts[] = {&values.protocol, &values.username, &values.password,
                                                 &values.hostname, &values.port,     &values.pathname,
                                                 &values.search,   &values.hash};
    for (std::size_t i = 0; i < std::size(components); ++i) {
      // An absent component is matched as the empty string.
      auto matched = components[i].first->exec(texts[i]->value_or(std::string()));
      if (!matched) return std::nullopt;
      *components[i].second = std::move(*matched);
    }
    return result;
  }

  static UrlPatternInit components_of(const Url& url) {
    UrlPatternInit values;
    std::array<char, 8> buffer{};
    values.protocol = url.scheme;
    values.username = url.username;
    values.password = url.password;
    values.hostname = url.host.value_or(std::string());
    values.port = port_text(url.port, buffer);
    values.pathname = url.pathname();
    values.search = url.query.value_or(std::string());
    values.hash = url.fragment.value_or(std::string());
    return values;
  }
};

// The special members are defined here, where Impl is complete, because unique_ptr's deleter needs
// the full type.
UrlPattern::UrlPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

Result<UrlPatternInit> UrlPattern::parse_constructor_string(std::string_view pattern) {
  // The tokenizer decodes UTF-8, so invalid input is refused before it.
  if (!is_valid_utf8(pattern)) return fail("URL pattern: the pattern is not valid UTF-8");
  try {
    return ConstructorStringParser(pattern).parse();
  } catch (const PatternError& error) {
    return fail("URL pattern " + quoted(pattern) + ": " + error.message);
  }
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern, std::optional<std::string_view> base) {
  return compile(pattern, base, UrlPatternOptions{});
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern, std::optional<std::string_view> base,
                                       UrlPatternOptions options) {
  auto init = parse_constructor_string(pattern);
  if (!init) return fail(std::move(init.error()));
  // A relative pattern with no base cannot fill in its protocol, so it fails.
  if (!base && !init->protocol)
    return fail("URL pattern " + quoted(pattern) + ": a pattern without a protocol needs a base URL");
  if (base) init->base_url = std::string(*base);
  auto compiled = compile(*init, options);
  // "URL pattern: " is 13 characters. The generic prefix is replaced by one that quotes the
  // pattern.
  if (!compiled && compiled.error().rfind("URL pattern: ", 0) == 0)
    return fail("URL pattern " + quoted(pattern) + ": " + compiled.error().substr(13));
  return compiled;
}

Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init, UrlPatternOptions options) {
  try {
    const std::pair<const std::optional<std::string>*, std::string_view> texts[] = {
        {&init.protocol, "protocol"}, {&init.username, "username"}, {&init.password, "password"},
        {&init.hostname, "hostname"}, {&init.port, "port"},         {&init.pathname, "pathname"},
        {&init.search, "search"},     {&init.hash, "hash"},         {&init.base_url, "base URL"}};
    // Checks the texts, the base URL among them, before any parsing, since the tokenizer decodes
    // UTF-8.
    for (const auto& [text, what] : texts) require_utf8(*text, what);
    UrlPatternInit processed = process_init(init, InitType::Pattern);
    for (auto* component : {&processed.protocol, &processed.username, &processed.password, &processed.hostname,
                            &processed.port, &processed.pathname, &processed.search, &processed.hash}) {
      // An absent component matches anything.
      if (!*component) *component = "*";
    }
    // A special scheme's default port is written as no port, the way the URL parser stores it:
    // "https" with "443" becomes "".
    if (const auto port = default_port(*processed.protocol); port && is_special_scheme(*processed.protocol) &&
                                                              *processed.port == std::to_string(*port)) {
      processed.port = std::string();
    }

    auto impl = std::make_unique<Impl>();
    impl->protocol = Component::compile(*processed.protocol, canonicalize_protocol, kDefaultOptions);
    impl->username = Component::compile(*processed.username, canonicalize_username, kDefaultOptions);
    impl->password = Component::compile(*processed.password, canonicalize_password, kDefaultOptions);
    impl->hostname = Component::compile(
        *processed.hostname,
        hostname_pattern_is_ipv6(*processed.hostname) ? canonicalize_ipv6_hostname : canonicalize_hostname,
        kHostnameOptions);
    impl->port = Component::compile(*processed.port, canonicalize_port, kDefaultOptions);
    ComponentOptions compile_options = kDefaultOptions;
    compile_options.ignore_case = options.ignore_case;
    // Special schemes get "/" as delimiter and prefix and the special path canonicaliser; other
    // schemes get neither and the opaque one.
    if (impl->protocol.matches_special_scheme()) {
      ComponentOptions path_options = kPathnameOptions;
      path_options.ignore_case = options.ignore_case;
      impl->pathname = Component::compile(*processed.pathname, canonicalize_pathname, path_options);
    } else {
      // ignore_case applies only to the pathname, search and hash components.
      impl->pathname = Component::compile(*processed.pathname, canonicalize_opaque_pathname, compile_options);
    }
    impl->search = Component::compile(*processed.search, canonicalize_search, compile_options);
    impl->hash = Component::compile(*processed.hash, canonicalize_hash, compile_options);
    return UrlPattern(std::move(impl));
  } catch (const PatternError& error) {
    return fail("URL pattern: " + error.message);
  }
}

bool UrlPattern::test(std::string_view url) const {
  // An input that does not parse as a URL is simply no match.
  const auto parsed = Url::parse(url);
  return parsed && impl_->matches(*parsed);
}

bool UrlPattern::test(std::string_view url, std::string_view base) const {
  const auto base_url = Url::parse(base);
  // A base that does not parse makes the test false.
  if (!base_url) return false;
  const auto parsed = Url::parse(url, &*base_url);
  return parsed && impl_->matches(*parsed);
}

bool UrlPattern::test(const Url& url) const { return impl_->matches(url); }

bool UrlPattern::test(const UrlPatternInit& input) const { return exec(input).has_value(); }

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url, std::optional<std::string_view> base) const {
  std::optional<Url> base_url;
  if (base) {
    base_url = Url::parse(*base);
    if (!base_url) return std::nullopt;
  }
  const auto parsed = Url::parse(url, base_url ? &*base_url : nullptr);
  if (!parsed) return std::nullopt;
  return impl_->exec(Impl::components_of(*parsed));
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  UrlPatternInit values;
  try {
    // Canonicalisation errors mean the input cannot match, so the result is nullopt instead of an
    // error.
    values = process_init(input, InitType::Url);
  } catch (const PatternError&) {
    return std::nullopt;
  }
  return impl_->exec(values);
}

// Each accessor returns its component's normalised pattern string, not the text it was compiled
// from.
const std::string& UrlPattern::protocol() const { return impl_->protocol.pattern(); }
const std::string& UrlPattern::username() const { return impl_->username.pattern(); }
const std::string& UrlPattern::password() const { return impl_->password.pattern(); }
const std::string& UrlPattern::hostname() const { return impl_->hostname.pattern(); }
const std::string& UrlPattern::port() const { return impl_->port.pattern(); }
const std::string& UrlPattern::pathname() const { return impl_->pathname.pattern(); }
const std::string& UrlPattern::search() const { return impl_->search.pattern(); }
const std::string& UrlPattern::hash() const { return impl_->hash.pattern(); }

// True when any of the eight components has a Regexp part, whatever its name.
bool UrlPattern::has_regexp_groups() const {
  const Impl& i = *impl_;
  return i.protocol.has_regexp_groups() || i.username.has_regexp_groups() || i.password.has_regexp_groups() ||
         i.hostname.has_regexp_groups() || i.port.has_regexp_groups() || i.pathname.has_regexp_groups() ||
         i.search.has_regexp_groups() || i.hash.has_regexp_groups();
}

}  // namespace tavrin
