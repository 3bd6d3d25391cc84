#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Named properties of a message to compose. A property is present when its name is in the
// map, even with an empty value; names are compared exactly, letter case included.
class CMimeInput {
public:
    void Set(std::u16string name, std::u16string value) {
        m_values.insert_or_assign(std::move(name), std::move(value));
    }
    void Remove(std::u16string_view name) {
        auto it = m_values.find(name);
        if (it != m_values.end()) m_values.erase(it);
    }
    bool Has(std::u16string_view name) const { return m_values.find(name) != m_values.end(); }
    // The value, or nullptr when the property is absent.
    const std::u16string* Find(std::u16string_view name) const {
        auto it = m_values.find(name);
        return it == m_values.end() ? nullptr : &it->second;
    }

private:
    std::map<std::u16string, std::u16string, std::less<>> m_values;
};

// The properties the composer reads.
namespace mime_property {
constexpr std::u16string_view kDate = u"Date";
constexpr std::u16string_view kFromAddr = u"FromAddr";
constexpr std::u16string_view kFromName = u"FromName";
constexpr std::u16string_view kSubject = u"Subject";
constexpr std::u16string_view kRcptName = u"RcptName";
constexpr std::u16string_view kReplyTo = u"ReplyTo";
constexpr std::u16string_view kReplyToName = u"ReplyToName";
constexpr std::u16string_view kBodyText = u"BodyText";
constexpr std::u16string_view kBodyTextAlter = u"BodyTextAlter";
constexpr std::u16string_view kBodyTextAlterContentType = u"BodyTextAlterContentType";
constexpr std::u16string_view kPreBody = u"PreBody";
constexpr std::u16string_view kPostBody = u"PostBody";
}  // namespace mime_property
