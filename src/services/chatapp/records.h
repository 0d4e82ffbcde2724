// The records of the window's chat with the hosted service's models: the
// stored and page form of a chat session (SessionDTO, the same in
// chat_sessions.json and on the page), its messages, attachments, generated
// images and token counts, the list rows, the page's request records and the
// overview with its model lists.
//
// JSON keys are camel case, written in the declared order. Times are RFC
// 3339 text with up to nine fraction digits; an unset time is
// 0001-01-01T00:00:00Z. The stored records are read as Go's decoder reads
// them (base/jsonfields.h); an attachment and a send request are read by
// tolerant readers instead: each field takes the first of its alias keys
// whose value is present, not null and of the field's type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/gotime.h"

namespace veltrix::gojson {
class Writer;
}

namespace veltrix::chatapp {

inline constexpr const char* kRuntimeChat = "chat";
inline constexpr const char* kModeChat = "chat";
inline constexpr const char* kModeImage = "image_generation";
inline constexpr const char* kDefaultSessionTitle = "New Chat";

// One image attached to a user message. Read with the aliases:
//   ID "id" "ID"; Name "name" "Name"; MediaType "mediaType" "media_type"
//   "dataType" "MediaType"; DataURL "dataURL" "dataUrl" "data_url"
//   "DataURL"; Size "size" "Size" (an integer, else a number truncated).
struct AttachmentDTO {
  std::string ID;         // "id", omitted when empty
  std::string Name;       // "name", omitted when empty
  std::string MediaType;  // "mediaType", omitted when empty
  std::string DataURL;    // "dataURL", omitted when empty
  int64_t Size = 0;       // "size", omitted when 0

  void WriteJSON(gojson::Writer& w) const;
  // Fails unless the value is an object (null gives the empty record).
  static Result<AttachmentDTO> FromJSON(const nlohmann::json& v);
};

struct ImageResultDTO {
  std::string URL;            // "url", omitted when empty
  std::string DataURL;        // "dataURL", omitted when empty
  std::string RevisedPrompt;  // "revisedPrompt", omitted when empty

  void WriteJSON(gojson::Writer& w) const;
  static Result<ImageResultDTO> DecodeStored(const nlohmann::json& v);
};

struct UsageDTO {
  int64_t InputTokens = 0;   // "inputTokens"
  int64_t OutputTokens = 0;  // "outputTokens"
  int64_t TotalTokens = 0;   // "totalTokens"
};

struct SessionMessageDTO {
  std::string ID;                          // "id"
  std::string Role;                        // "role"
  std::string Content;                     // "content"
  std::string MessageType;                 // "messageType", omitted when empty
  std::vector<AttachmentDTO> Attachments;  // "attachments", omitted when empty
  std::vector<ImageResultDTO> Images;      // "images", omitted when empty
  std::string Model;                       // "model", omitted when empty
  std::string FinishReason;                // "finishReason", omitted when empty
  std::optional<UsageDTO> Usage;           // "usage", omitted when absent
  gotime::Time CreatedAt;                  // "createdAt"

  void WriteJSON(gojson::Writer& w) const;
  static Result<SessionMessageDTO> DecodeStored(const nlohmann::json& v);
};

struct SessionDTO {
  std::string ID;                           // "id"
  std::string Runtime;                      // "runtime"
  std::string Mode;                         // "mode", omitted when empty
  std::string Model;                        // "model"
  std::string Title;                        // "title"
  std::string ConversationID;               // "conversationId", omitted when empty
  std::vector<SessionMessageDTO> Messages;  // "messages", always an array
  gotime::Time CreatedAt;                   // "createdAt"
  gotime::Time UpdatedAt;                   // "updatedAt"

  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionDTO> DecodeStored(const nlohmann::json& v);
};

struct SessionSummaryDTO {
  std::string ID;            // "id"
  std::string Runtime;       // "runtime"
  std::string Model;         // "model"
  std::string Title;         // "title"
  std::string Preview;       // "preview", omitted when empty
  int64_t MessageCount = 0;  // "messageCount"
  gotime::Time CreatedAt;    // "createdAt"
  gotime::Time UpdatedAt;    // "updatedAt"

  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
};

// ---- requests of the page ----

struct CreateSessionRequestDTO {
  std::string Runtime;  // "runtime"
  std::string Mode;     // "mode"
  std::string Model;    // "model"
  static Result<CreateSessionRequestDTO> FromJSON(const nlohmann::json& v);
};

struct RenameSessionRequestDTO {
  std::string SessionID;  // "sessionId"
  std::string Title;      // "title"
  static Result<RenameSessionRequestDTO> FromJSON(const nlohmann::json& v);
};

// Read with the aliases: SessionID "sessionId" "sessionID" "SessionID";
// Content "content" "Content"; Mode "mode" "Mode"; Model "model" "Model";
// Attachments "attachments" "Attachments" (a list that fails to read is
// passed over like a value of another type).
struct SendMessageRequestDTO {
  std::string SessionID;
  std::string Content;
  std::vector<AttachmentDTO> Attachments;
  std::string Mode;
  std::string Model;
  static Result<SendMessageRequestDTO> FromJSON(const nlohmann::json& v);
};

// ---- overview ----

struct ModelDTO {
  std::string ID;                          // "id"
  std::string Title;                       // "title"
  std::optional<double> InputPrice;        // "inputPrice", omitted when absent
  std::optional<double> OutputPrice;       // "outputPrice", omitted when absent
  std::optional<double> BillingMultiplier;  // "billingMultiplier", omitted when absent
  void WriteJSON(gojson::Writer& w) const;
};

struct RuntimeDTO {
  std::string ID;                     // "id"
  std::string Title;                  // "title"
  std::vector<ModelDTO> Models;       // "models"
  std::vector<ModelDTO> ImageModels;  // "imageModels", omitted when empty
  void WriteJSON(gojson::Writer& w) const;
};

struct OverviewDTO {
  std::string Mode;                  // "mode"
  bool Supported = false;            // "supported"
  bool LoggedIn = false;             // "loggedIn"
  std::string ServerURL;             // "serverURL"
  std::string DefaultRuntime;        // "defaultRuntime"
  std::vector<RuntimeDTO> Runtimes;  // "runtimes"
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
};

}  // namespace veltrix::chatapp
