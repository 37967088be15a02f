/*
 * Defines the records that Bot API answers and updates decode into, with the key table each one
 * carries. JsonFields pairs JSON keys with members, and the json helpers use that one table both
 * to read and to write. Update is the outermost record: it holds messages or a button press, and a
 * message holds its sender, chat and media. ParseUpdate and UpdateText convert a whole update from
 * and to text, while BotAPI's calls also decode User, Message and File from their results.
 */
#pragma once
// The Bot API's update records, with the service's field names. Re-encoding an update keeps
// only these fields: an absent object is written null, an absent text "", an absent number 0.
// That text is the trigger data of a Telegram run, which the trigger node, expressions and
// the editor read back; add fields here (never rename) as the nodes need them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "utils/json.h"
#include "utils/list.h"
#include "utils/status.h"

namespace vireon::telegram {

struct User {
  // 64 bits wide because Telegram ids can exceed 32 bits. The sender check compares this id, not
  // UserName, which an account may lack or change.
  int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName, LastName, UserName, LanguageCode;
  // A member without an entry here is neither read nor written, so a new field needs both its
  // declaration and its key.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &User::ID), json::Field("is_bot", &User::IsBot),
                           json::Field("first_name", &User::FirstName), json::Field("last_name", &User::LastName),
                           json::Field("username", &User::UserName),
                           json::Field("language_code", &User::LanguageCode));
  }
};

struct Chat {
  // Private chats have positive ids, equal to the user's, while groups and channels have negative
  // ones; SendTelegramMessage, which drops ids of 0 or less, therefore serves private chats only.
  int64_t ID = 0;
  std::string Type;  // "private", "group", "supergroup" or "channel"
  std::string Title, UserName, FirstName, LastName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Chat::ID), json::Field("type", &Chat::Type),
                           json::Field("title", &Chat::Title), json::Field("username", &Chat::UserName),
                           json::Field("first_name", &Chat::FirstName), json::Field("last_name", &Chat::LastName));
  }
};

struct PhotoSize {
  // FileID is what BotAPI::GetFile and MediaConfig::FileRef take. FileUniqueID only tells whether
  // two files are the same and cannot fetch one.
  std::string FileID, FileUniqueID;
  int64_t Width = 0, Height = 0, FileSize = 0;
  static constexpr auto JsonFields() {
    using P = PhotoSize;
    return std::make_tuple(json::Field("file_id", &P::FileID), json::Field("file_unique_id", &P::FileUniqueID),
                           json::Field("width", &P::Width), json::Field("height", &P::Height),
                           json::Field("file_size", &P::FileSize));
  }
};

struct Audio {
  std::string FileID, FileUniqueID;
  int64_t Duration = 0;
  std::string Performer, Title, FileName, MimeType;
  int64_t FileSize = 0;
  // Optional, so a file without a thumbnail is written as null and differs from one whose sizes
  // are all 0.
  std::optional<PhotoSize> Thumbnail;
  static constexpr auto JsonFields() {
    using A = Audio;
    return std::make_tuple(json::Field("file_id", &A::FileID), json::Field("file_unique_id", &A::FileUniqueID),
                           json::Field("duration", &A::Duration), json::Field("performer", &A::Performer),
                           json::Field("title", &A::Title), json::Field("file_name", &A::FileName),
                           json::Field("mime_type", &A::MimeType), json::Field("file_size", &A::FileSize),
                           json::Field("thumbnail", &A::Thumbnail));
  }
};

struct Document {
  std::string FileID, FileUniqueID;
  std::optional<PhotoSize> Thumbnail;
  std::string FileName, MimeType;
  // 0 also stands for a size the service left out, so it does not prove an empty file.
  int64_t FileSize = 0;
  static constexpr auto JsonFields() {
    using D = Document;
    return std::make_tuple(json::Field("file_id", &D::FileID), json::Field("file_unique_id", &D::FileUniqueID),
                           json::Field("thumbnail", &D::Thumbnail), json::Field("file_name", &D::FileName),
                           json::Field("mime_type", &D::MimeType), json::Field("file_size", &D::FileSize));
  }
};

// Also the type of an animation through the alias below, so a field added here appears in both.
struct Video {
  std::string FileID, FileUniqueID;
  int64_t Width = 0, Height = 0, Duration = 0;
  std::optional<PhotoSize> Thumbnail;
  std::string FileName, MimeType;
  int64_t FileSize = 0;
  static constexpr auto JsonFields() {
    using V = Video;
    return std::make_tuple(json::Field("file_id", &V::FileID), json::Field("file_unique_id", &V::FileUniqueID),
                           json::Field("width", &V::Width), json::Field("height", &V::Height),
                           json::Field("duration", &V::Duration), json::Field("thumbnail", &V::Thumbnail),
                           json::Field("file_name", &V::FileName), json::Field("mime_type", &V::MimeType),
                           json::Field("file_size", &V::FileSize));
  }
};

// An animation (a GIF or a soundless video) carries the same fields as a video.
using Animation = Video;

struct VideoNote {
  std::string FileID, FileUniqueID;
  // One Length covers width and height, since the picture is square.
  int64_t Length = 0, Duration = 0;
  std::optional<PhotoSize> Thumbnail;
  int64_t FileSize = 0;
  static constexpr auto JsonFields() {
    using V = VideoNote;
    return std::make_tuple(json::Field("file_id", &V::FileID), json::Field("file_unique_id", &V::FileUniqueID),
                           json::Field("length", &V::Length), json::Field("duration", &V::Duration),
                           json::Field("thumbnail", &V::Thumbnail), json::Field("file_size", &V::FileSize));
  }
};

// Carries no file name, so code that saves a voice message must choose its own and has only
// MimeType to pick the ending by.
struct Voice {
  std::string FileID, FileUniqueID;
  int64_t Duration = 0;
  std::string MimeType;
  int64_t FileSize = 0;
  static constexpr auto JsonFields() {
    using V = Voice;
    return std::make_tuple(json::Field("file_id", &V::FileID), json::Field("file_unique_id", &V::FileUniqueID),
                           json::Field("duration", &V::Duration), json::Field("mime_type", &V::MimeType),
                           json::Field("file_size", &V::FileSize));
  }
};

// Follows the media records because std::optional needs their complete types. Members share names
// with their types, so the types are written telegram::Chat and the like: a plain Chat would
// change its meaning within the class once the member is declared, which C++ does not allow.
struct Message {
  int64_t MessageID = 0;
  std::optional<User> From;
  int64_t Date = 0;  // Unix seconds
  std::optional<telegram::Chat> Chat;
  // Text belongs to plain messages, Caption to the words under a media item. Commands are matched
  // against Text alone, so one typed as a caption is not recognised.
  std::string Text, Caption;
  std::optional<telegram::Animation> Animation;
  std::optional<telegram::Audio> Audio;
  std::optional<telegram::Document> Document;
  List<PhotoSize> Photo;  // the sizes of one picture, smallest first
  std::optional<telegram::Video> Video;
  std::optional<telegram::VideoNote> VideoNote;
  std::optional<telegram::Voice> Voice;
  static constexpr auto JsonFields() {
    using M = Message;
    return std::make_tuple(json::Field("message_id", &M::MessageID), json::Field("from", &M::From),
                           json::Field("date", &M::Date), json::Field("chat", &M::Chat),
                           json::Field("text", &M::Text), json::Field("caption", &M::Caption),
                           json::Field("animation", &M::Animation), json::Field("audio", &M::Audio),
                           json::Field("document", &M::Document), json::Field("photo", &M::Photo),
                           json::Field("video", &M::Video), json::Field("video_note", &M::VideoNote),
                           json::Field("voice", &M::Voice));
  }
};

struct CallbackQuery {
  std::string ID;
  // The one who pressed the button, whereas Message->From is the sender of the message that
  // carries it, normally the bot.
  std::optional<User> From;
  // Absent when the button sits on a message sent through inline mode; InlineMessageID names that
  // message then.
  std::optional<telegram::Message> Message;
  // Data is the text the button was made with, for example "vireonhub#17#yes" for a yes on
  // operation 17.
  std::string InlineMessageID, ChatInstance, Data;
  static constexpr auto JsonFields() {
    using C = CallbackQuery;
    return std::make_tuple(json::Field("id", &C::ID), json::Field("from", &C::From),
                           json::Field("message", &C::Message), json::Field("inline_message_id", &C::InlineMessageID),
                           json::Field("chat_instance", &C::ChatInstance), json::Field("data", &C::Data));
  }
};

struct Update {
  // Together with the bot's key it identifies the claim that lets an update start its run only
  // once.
  int64_t UpdateID = 0;
  // Telegram sets at most one of these per update. RouteTelegramUpdate reads Message alone, so an
  // edit or a channel post names no command. A kind not listed here leaves them all null.
  std::optional<telegram::Message> Message;
  std::optional<telegram::Message> EditedMessage;
  std::optional<telegram::Message> ChannelPost;
  std::optional<telegram::Message> EditedChannelPost;
  std::optional<telegram::CallbackQuery> CallbackQuery;
  static constexpr auto JsonFields() {
    using U = Update;
    return std::make_tuple(json::Field("update_id", &U::UpdateID), json::Field("message", &U::Message),
                           json::Field("edited_message", &U::EditedMessage),
                           json::Field("channel_post", &U::ChannelPost),
                           json::Field("edited_channel_post", &U::EditedChannelPost),
                           json::Field("callback_query", &U::CallbackQuery));
  }
};

// getFile's answer: FilePath names the file under "<base>/file/bot<token>/".
struct File {
  std::string FileID, FileUniqueID;
  int64_t FileSize = 0;
  // Has no leading slash, since FileURL adds one: "photos/a.jpg" ends up as ".../photos/a.jpg".
  std::string FilePath;
  static constexpr auto JsonFields() {
    using F = File;
    return std::make_tuple(json::Field("file_id", &F::FileID), json::Field("file_unique_id", &F::FileUniqueID),
                           json::Field("file_size", &F::FileSize), json::Field("file_path", &F::FilePath));
  }
};

// An update from its JSON text (unknown fields are dropped); the reader's error otherwise.
Result<Update> ParseUpdate(std::string_view text);
// The update as trigger data: the records' fields, in their order.
std::string UpdateText(const Update& update);

}  // namespace vireon::telegram
