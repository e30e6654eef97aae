#pragma once

// The two tests that keep a client model list to chat models that still exist:
// a model an upstream or its provider has withdrawn, and a model that cannot chat
// (embedding, image, video, speech, translation, reranking). Both read only the
// catalog entry (a JSON object) and never fail.

#include <boost/json/value.hpp>

namespace qv::catalog {

bool is_retired_model(const boost::json::value& entry);
bool is_non_chat_model(const boost::json::value& entry);

// An element of Cursor's AvailableModels "models" that an agent client may use:
// named, not hidden, not limited to chat or inline edits, and not explicitly
// without agent support (a missing member keeps the model).
bool cursor_model_offered(const boost::json::value& element);

}  // namespace qv::catalog
