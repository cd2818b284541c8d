/*
 * Composes the messages of errors that carry details, either status bytes passed through hexify or
 * chip and function names.
 */
#include "base/errors.h"

#include "base/text.h"

namespace romflash {

FatalError FatalError::WithResult(const std::string& message, const QByteArray& result, ErrorKind kind)
{
    return FatalError(message + " (result was " + hexify(result) + ")", kind);
}

NotImplementedInROMError::NotImplementedInROMError(const std::string& chipName, const std::string& function)
    : FatalError(strfmt("%s ROM does not support function %s.", chipName.c_str(), function.c_str()))
{
}

// Takes the chip name first but prints the function first; the kind stays ErrorKind::Other.
NotSupportedError::NotSupportedError(const std::string& chipName, const std::string& function)
    : FatalError(strfmt("Function %s is not supported for %s.", function.c_str(), chipName.c_str()))
{
}

} // namespace romflash
