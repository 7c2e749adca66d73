// The VST 2 server's error texts, read in one place.
#include "host/report/answer.h"

#include <cstdlib>

#include "protocol/protocol.h"

namespace ScanHost {

CAnswerFailure Vst2Answer(const std::string &error)
{
    CAnswerFailure answer;
    if (error.empty())
        return answer;
    const size_t prefix = sizeof Protocol::kLoadFailed - 1;
    if (error.compare(0, prefix, Protocol::kLoadFailed) == 0) {
        answer.kind = EAnswerFailure::LoadFailed;
        answer.systemError = static_cast<uint32_t>(strtoul(error.c_str() + prefix, nullptr, 10));
        return answer;
    }
    if (error == Protocol::kResourcesExhausted) {
        answer.kind = EAnswerFailure::ResourcesExhausted;
        return answer;
    }
    answer.kind = EAnswerFailure::Other;
    for (const char *verdict :
         {Protocol::kJBridgeRefused, Protocol::kNoEntryPoint, Protocol::kEntryReturnedNull, Protocol::kBadMagic})
        if (error == verdict)
            answer.kind = EAnswerFailure::NotAPlugin;
    return answer;
}

}  // namespace ScanHost
