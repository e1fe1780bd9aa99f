// cardread --policy's object.
#include "cli/PolicyRecord.h"

namespace cardreader::cli {

namespace {

template <class T>
Json Member(const T& value, const std::string& file) {
    // An empty file name marks the built-in default and is written as null.
    return Json{{"value", value}, {"file", file.empty() ? Json(nullptr) : Json(file)}};
}

}  // namespace

Json PolicyRecord(const Policy& policy) {
    // Each key pairs the value's text form with the file it came from. A copy purpose that was
    // never set becomes null.
    const auto& purpose = policy.copyPurpose;
    return Json{
        {"keep-photos", Member(PhotoKeepingText(policy.keepPhotos.value), policy.keepPhotos.file)},
        {"audit", Member(OnOffText(policy.audit.value), policy.audit.file)},
        {"copies", Member(YesNoText(policy.copies.value), policy.copies.file)},
        {"copy-purpose", Member(purpose.value ? Json(*purpose.value) : Json(nullptr), purpose.file)},
        {"user-pages", Member(YesNoText(policy.userPages.value), policy.userPages.file)},
    };
}

}  // namespace cardreader::cli
