// The chat service's pure rules: model titles and lists, text helpers,
// session normalisation, attachments, previews and titles, and the shapes
// of the upstream requests and replies. Only this package's sources and
// its tests include this header (it pulls in nlohmann/json).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "services/chatapp/records.h"

namespace veltrix::chatapp {

// ---- text helpers ----

std::string trimmed(std::string_view s);
// The first text that is not blank, trimmed; "" when all are blank.
std::string fallbackString(std::initializer_list<std::string_view> texts);
// "image_generation" or "chat".
std::string normalizeSessionMode(std::string_view mode);
std::string singleLine(std::string_view text);
std::string sanitizeSessionTitle(std::string_view text);
// At most n code points, else the first n trimmed and "...".
std::string truncateText(std::string_view text, size_t n);

// ---- model titles and lists ----

std::string modelDisplayTitle(std::string_view id, std::string_view name);
std::string humanizeModelTitle(std::string_view text);
std::string normalizeModelTitleSeed(std::string_view text);
std::vector<std::string> splitModelTitleTokens(std::string_view seed);
std::string humanizeModelToken(std::string_view token);
std::string humanizeModelTokens(const std::vector<std::string>& tokens);
// Model records from a model-list answer; empty for anything unusable.
std::vector<ModelDTO> parseModelList(std::string_view body);
// The runtime catalogue's models, titled and sorted.
std::vector<ModelDTO> buildFallbackModelDTOs();

// ---- sessions ----

std::string normalizeRuntime(std::string_view runtime);
std::string normalizeRuntimeFilter(std::string_view runtime);
// The model, else the first model of the entry's list for the mode, else
// (chat mode) the first fallback model; "" when none.
std::string normalizeModel(std::string_view runtime, std::string_view mode, std::string_view model,
                           const RuntimeDTO* entry);
SessionDTO normalizeSession(SessionDTO session);
bool isDefaultSessionTitle(std::string_view title);
std::string deriveSessionTitle(std::string_view text, const std::vector<AttachmentDTO>& attachments);
std::string imageResponseSummaryFromCount(size_t n);
std::string sessionPreview(const std::vector<SessionMessageDTO>& messages);
SessionSummaryDTO sessionSummary(const SessionDTO& session);
int findSessionIndex(const std::vector<SessionDTO>& sessions, std::string_view id);

// ---- attachments ----

std::string mediaTypeFromDataURL(std::string_view dataURL);
bool isSupportedImageMediaType(std::string_view mediaType);
Result<AttachmentDTO> normalizeAttachment(const AttachmentDTO& attachment);
Result<std::vector<AttachmentDTO>> normalizeAttachments(const std::vector<AttachmentDTO>& attachments);

// ---- upstream ----

struct MessageDTO {
  std::string Role;
  std::string Content;
  std::vector<AttachmentDTO> Attachments;
};

struct upstreamReply {
  std::string runtime;
  std::string mode;
  std::string model;
  std::string conversationID;
  std::string content;
  std::string messageType;
  std::vector<ImageResultDTO> images;
  std::string finishReason;
  UsageDTO usage;
};

std::vector<MessageDTO> messagesForUpstream(const std::vector<SessionMessageDTO>& messages);
// The request's content: a string, a parts list, or none.
std::optional<nlohmann::json> openAIMessageContent(std::string_view role, std::string_view content,
                                                   const std::vector<AttachmentDTO>& attachments);
nlohmann::json openAIMessages(const std::vector<MessageDTO>& messages);
struct Payload {
  std::string path;
  nlohmann::json body;
};
Result<Payload> buildPayload(std::string_view runtime, std::string_view mode, std::string_view model,
                             std::string_view prompt, const std::vector<MessageDTO>& messages);
Result<upstreamReply> parseResponse(std::string_view runtime, std::string_view mode, std::string_view model,
                                    std::string_view conversationID, std::string_view body);
std::string extractOpenAIContent(const nlohmann::json& value);
std::string extractOpenAIChatText(const nlohmann::json& reply);
UsageDTO extractOpenAIUsage(const nlohmann::json& reply);
std::vector<ImageResultDTO> extractOpenAIImages(const nlohmann::json& reply);
std::string extractErrorMessage(std::string_view body, int status);

}  // namespace veltrix::chatapp
