// The one decision of what is private: values of these names, or of any key of a private
// table, are never written in the clear to a trace, a log, the daily log or an error text;
// "Private Data" stands in their place.
#pragma once

#include <string>
#include <string_view>

// The text written in place of a private value.
inline constexpr const char* ULVAPI_UTILS_PRIVATE_TEXT = "Private Data";

// true for PASSWORD, PASSWORD_KEY, KEY_PASSPHRASE, INSTREAM_SCRIPT, SAPR3-PASSWD and the password
// cipher's keys BLOWFISHKEY_DEFAULT and BLOWFISHKEY_CURRENT, and the mail account's MAIL_PASSWORD (compared without regard to case: the
// registry and the tables find these names in any case). NULL: false.
bool ULVAPI_UTILS_is_private_name(const char* name);

// false when no name beginning with the character is private (its case and an auto-edit
// variable's "%%" counted): a caller holding a name not ended by a NUL may then pass it over
// without cutting it out first.
bool ULVAPI_UTILS_may_be_private_name(char first);

// true when a value of the table (every value of PASSWRDS) or of the name is private.
bool ULVAPI_UTILS_is_private_entry(const char* table, const char* name);

// The value itself, or "Private Data" when ULVAPI_UTILS_is_private_entry says so. A NULL value
// gives "".
const char* ULVAPI_UTILS_traceable_value(const char* table, const char* name, const char* value);

// An XML text (a request, a reply, possibly cut short) fit for a trace: "Private Data" in place
// of the content of every element with a private name (<PASSWORD>...</PASSWORD>), of every
// attribute with a private name, and of the value attribute (and, without one, the content) of
// an element whose name attribute is private (<Parameter name='PASSWORD' value='...'/>). Names
// end at any XML white space, '/', '=' or '>'; attribute values may be in either quote. A
// private content or value that is not closed is masked to the end of the text.
std::string ULVAPI_UTILS_traceable_xml(std::string_view xml);

// The private attribute names of the configuration utility and the attribute printers, in
// this order, ended by a null pointer: PASSWORD, PASSWORD_KEY, KEY_PASSPHRASE, INSTREAM_SCRIPT.
// Each of them is private for ULVAPI_UTILS_is_private_name too.
const char* const* GM_PARAM_get_private_keys();

// 2 when name equals one of the names of the null-terminated array (exact, case-sensitive),
// else 1 (also for a NULL name or array).
int GM_PARAM_is_public_key(const char* name, const char* const* names);
