// The Simplified Chinese message catalog: row i of kKeys is the English format, row i of
// kValues its translation with the same placeholders.

#include <array>

#include "vorn/internal/language.h"

namespace vorn::internal {
namespace {

// Row i here pairs with row i of kValues, so both arrays must stay aligned. Keys must also stay
// distinct, because the map keeps one entry per key and the catalog test expects 42 entries.
constexpr std::array<const char*, 42> kKeys = {
    "invalid content-type '%s'",
    "argument '%[1]s' is not valid (%[2]v)",
    "missing required argument '%s'",
    "length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)",
    "length (%[2]d) greater than max (%[3]d bytes) (arg: %[1]s)",
    "length (%[2]d) less than min (%[3]d characters) (arg: %[1]s)",
    "length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)",
    "value (%[2]v) less than min (%[3]v) (arg: %[1]s)",
    "value (%[2]v) greater than max (%[3]v) (arg: %[1]s)",
    "value (%[2]v) not less than max (%[3]v) (arg: %[1]s)",
    "value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)",
    "value (%[2]v) is not allowed (arg: %[1]s)",
    "case-insensitive text '%[2]v' is not allowed (arg: %[1]s)",
    "'%[2]s' does not start with '%[3]s' (arg: %[1]s)",
    "'%[2]s' does not end with '%[3]s' (arg: %[1]s)",
    "'%[2]s' does not match '%[3]s' (arg: %[1]s)",
    "contains illegal character '%[2]s' (arg: %[1]s)",
    "length between %[1]d~%[2]d bytes",
    "length at least %[1]d bytes",
    "length at most %[1]d bytes",
    "length between %[1]d~%[2]d characters",
    "length at least %[1]d characters",
    "length at most %[1]d characters",
    "value between %[1]v~%[2]v",
    "value less than %v",
    "value greater than %v",
    "one of: %s",
    "one of: %s (case-insensitive)",
    "has prefix: %s",
    "has prefix: %s (case insensitive)",
    "has suffix: %s",
    "has suffix: %s (case insensitive)",
    "matches regular expression: %s",
    "consists of these characters: %s",
    "consists of uppercase English letters",
    "consists of lowercase English letters",
    "consists of English letters",
    "consists of English letters or digits",
    "consists of digits 0-9",
    "consists of hexadecimal digits 0-9 and A-F",
    "Mock data. Backend not implemented",
    "Request failed due to a technical issue. Please retry later or contact support.",
};

// Each translation keeps its key's placeholders. Indexed ones such as %[2]v pick their argument by
// index, so the Chinese word order can differ and the right value still appears.
// TranslationsKeepThePlaceholders compares the placeholder multisets row by row.
constexpr std::array<const char*, 42> kValues = {
    "无效的内容类型'%s'",
    "参数'%[1]s'的值非法（%[2]v）",
    "缺少必须参数'%s'",
    "长度（%[2]d）小于最小值（%[3]d字节）（参数：%[1]s）",
    "长度（%[2]d）大于最大值（%[3]d字节）（参数：%[1]s）",
    "长度（%[2]d）小于最小值（%[3]d个字符）（参数：%[1]s）",
    "长度（%[2]d）大于最大值（%[3]d个字符）（参数：%[1]s）",
    "值（%[2]v）小于最小值（%[3]v）（参数：%[1]s）",
    "值（%[2]v）大于最大值（%[3]v）（参数：%[1]s）",
    "值（%[2]v）不小于最大值（%[3]v）（参数：%[1]s）",
    "值（%[2]v）不大于最小值（%[3]v）（参数：%[1]s）",
    "值（%[2]v）不被允许（参数：%[1]s）",
    "不区分大小写的文本'%[2]v'不被允许（参数：%[1]s）",
    "'%[2]s'不以'%[3]s'开头（参数：%[1]s）",
    "'%[2]s'不以'%[3]s'结尾（参数：%[1]s）",
    "'%[2]s'与'%[3]s'不匹配（参数：%[1]s）",
    "包含非法字符'%[2]s'（参数：%[1]s）",
    "长度在%[1]d~%[2]d字节之间",
    "长度至少%[1]d字节",
    "长度至多%[1]d字节",
    "长度在%[1]d~%[2]d个字符之间",
    "长度至少%[1]d个字符",
    "长度至多%[1]d个字符",
    "值在%[1]v~%[2]v之间",
    "值小于%v",
    "值大于%v",
    "取值之一：%s",
    "取值之一：%s（不区分大小写）",
    "前缀为：%s",
    "前缀为：%s（不区分大小写）",
    "后缀为：%s",
    "后缀为：%s（不区分大小写）",
    "匹配正则表达式：%s",
    "由这些字符组成：%s",
    "由大写英文字母组成",
    "由小写英文字母组成",
    "由英文字母组成",
    "由英文字母或数字组成",
    "由数字0-9组成",
    "由十六进制数字0-9和A-F组成",
    "模拟数据。后端尚未实现",
    "请求因技术问题失败。请稍后再试或联系支持。",
};

}  // namespace

// Builds the map once, on the first call; a function-local static makes that first build
// thread-safe. The map is never freed, so the reference stays valid through shutdown.
// RegisterDefaults copies it into the registry under "zh-Hans".
const Catalog& SimplifiedChineseCatalog() {
  static const Catalog* const catalog = [] {
    auto* c = new Catalog;
    // Assigning through operator[] means a repeated key would keep the later row's translation.
    for (std::size_t i = 0; i < kKeys.size(); ++i) (*c)[kKeys[i]] = kValues[i];
    return c;
  }();
  return *catalog;
}

}  // namespace vorn::internal
