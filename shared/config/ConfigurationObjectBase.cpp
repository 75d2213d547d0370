/*
 * Gives the shared JSON key names and the empty string default their one definition.
 */
#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

const std::string EMPTY_STRING;
const char* const HALVEX_CONFIGURATION_OBJECT_ATTACHED_OBJECT = "_attached";
const char* const LIST_DOCUMENT_KEY = "list";

}  // namespace ConfigurationObjects
