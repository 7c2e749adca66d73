// The events as JSON lines.
#include "host/events.h"

#include <nlohmann/json.hpp>

#include "host/catalogue/document.h"

namespace ScanHost {

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string Line(const OrderedJson &object)
{
    return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

std::string EventJson(const CScanEvent &event)
{
    OrderedJson object;
    switch (event.kind) {
    case EScanEvent::Planned:
        object["event"] = "planned";
        object["found"] = event.found;
        object["toScan"] = event.toScan;
        object["kept"] = event.kept;
        object["dropped"] = event.dropped;
        object["excluded"] = event.excluded;
        break;
    case EScanEvent::Started:
        object["event"] = "started";
        object["index"] = event.index;
        object["path"] = event.path;
        break;
    case EScanEvent::Finished: {
        object["event"] = "finished";
        object["index"] = event.index;
        object["done"] = event.done;
        object["toScan"] = event.toScan;
        // The entry's text is made where the catalogue's is, so that the two
        // cannot differ; it closes the object.
        std::string line = Line(object);
        line.pop_back();
        return line + ",\"module\":" + EntryLine(event.module) + "}";
    }
    case EScanEvent::Warning:
        object["event"] = "warning";
        object["text"] = event.text;
        break;
    case EScanEvent::Done: {
        object["event"] = "done";
        object["exitCode"] = event.exitCode;
        object["cancelled"] = event.cancelled;
        OrderedJson &counts = object["counts"] = OrderedJson::object();
        for (const auto &count : event.counts)
            counts[count.first] = count.second;
        object["catalogue"] = event.catalogue;
        if (!event.text.empty())
            object["error"] = event.text;
        break;
    }
    }
    return Line(object);
}

}  // namespace ScanHost
