/*
 * Reads reference images from data URLs, web addresses or local paths into bytes, and uploads a
 * list of them as Base64 data URLs in one request. read_midjourney_image_source picks the reader
 * by the source's prefix, and each reader returns the bytes together with the memory share that
 * counts them. counted_data_urls turns those files into a JSON array one after the other, under a
 * second share for the encoded text. upload_midjourney_images keeps that share until the post has
 * returned, then reads either image URLs or an error message from the answer.
 */
#include "midjourney/references.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>

#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "codec/value.hpp"
#include "image/reference_check.hpp"
#include "midjourney/prompt.hpp"
#include "midjourney/responses.hpp"
#include "midjourney/transport.hpp"
#include "net/shutdown_token.hpp"
#include "process/runner.hpp"
#include "storage/path_text.hpp"

namespace quorvane::midjourney {

namespace {

base::Result<MidjourneyUploadFile> download(const std::string& url, const net::HttpClient& client) {
    net::HttpRequest request;
    request.url = url;  // no key: the address may be anyone's
    auto response = client.open(request, net::process_stop_token());
    if (!response) return base::fail("failed to download image source: " + response.error().message);
    // The status is judged before the body is read, so the text of an error page is not taken for
    // an image.
    if (!response->head().is_success())
        return base::fail("image source request failed with status " + status_text(response->status()));
    MidjourneyUploadFile file;
    file.mime_type = image_media_type(response->head());
    base::MemoryShare share;
    auto bytes = read_body_capped(*response, kMaxImageBytes, nullptr, share, net::process_stop_token());
    if (!bytes) return base::fail("failed to read downloaded image bytes: " + bytes.error());
    file.bytes = std::move(*bytes);
    // The share is cut to the bytes that are kept and then moves into the file, so the count lasts
    // as long as the bytes do.
    share.shrink_to(file.bytes.size());
    file.share = std::move(share);
    file.extension = upload_extension_for_mime(file.mime_type);
    return file;
}

base::Result<MidjourneyUploadFile> read_local(const std::string& path_text) {
    MidjourneyUploadFile file;
    // Only a picture is uploaded: the image reader's checks and cap, then its
    // signature; the bytes are counted before they are read.
    const auto failed = [&](const std::string& error) {
        // Something that is not a regular file, such as a directory, gets the same text as a file
        // that is no image; other errors keep the reader's own words.
        if (error == image::kNotARegularFile) return base::fail(image::not_an_image_text(path_text));
        return base::fail("failed to read local image source " + path_text + ": " + error);
    };
    auto opened = image::SourceFile::open(path_text);
    if (!opened) return failed(opened.error());
    ASSIGN_OR_RETURN(file.share, reserve_image_source_memory(opened->size()));
    file.bytes.resize(opened->size());
    std::size_t filled = 0;
    // One read may return less than asked, so each one continues where the last ended, until the
    // buffer is full or a read gives 0. With a size of 10 and reads of 4, 3 and 0, filled ends at
    // 7 and the buffer is cut to 7.
    while (filled < file.bytes.size()) {
        auto n = opened->fill(
            std::span(reinterpret_cast<std::uint8_t*>(file.bytes.data()), file.bytes.size()).subspan(filled));
        if (!n) return failed(n.error());
        if (*n == 0) break;
        filled += *n;
    }
    // A file cut short meanwhile sends what it holds now.
    file.bytes.resize(filled);
    file.share.shrink_to(filled);
    RETURN_IF_ERROR(image::require_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()), path_text));
    // The media type follows from the extension, not from the picture's signature: "Photo.JPG"
    // gives ".JPG", then "jpg", then image/jpeg. An unknown extension is kept as it is and sent as
    // application/octet-stream.
    const std::filesystem::path path(path_text);
    // The text after the last dot of the file name, lower case; "png" when there is none.
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // An extension that is not UTF-8 counts as none.
    if (!codec::is_valid_utf8(extension)) extension.clear();
    extension = base::ascii_lower(base::trimmed_copy(extension));
    file.extension = extension.empty() ? "png" : extension;
    file.mime_type = upload_mime_for_extension(file.extension);
    return file;
}

}  // namespace

// Ties the wait for memory to the process's stop token and a deadline. The stop object has to
// outlive the call, since the token passed on comes from it.
base::Result<base::MemoryShare> reserve_image_source_memory(std::uint64_t bytes) {
    const net::CancelStop stop(net::process_stop_token());
    return base::reserve_memory(bytes, "a Midjourney image source", stop.token(), base::memory_wait_deadline());
}

base::Result<MidjourneyUploadFile> read_midjourney_image_source(std::string_view source,
                                                                const net::HttpClient& client) {
    const std::string trimmed = base::trimmed_copy(source);
    if (trimmed.empty()) return base::fail("image source is empty");
    // The prefixes are matched in lower case only, and whatever fits none of them is opened as a
    // file path. A data URL is decoded first and then has to pass as a picture.
    if (trimmed.starts_with("data:")) {
        ASSIGN_OR_RETURN(MidjourneyUploadFile file, decode_image_data_url(trimmed));
        const auto* first = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
        RETURN_IF_ERROR(image::require_picture(std::span(first, file.bytes.size()), trimmed));
        return file;
    }
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return download(trimmed, client);
    return read_local(trimmed);
}

base::Result<codec::Json> counted_data_urls(const net::HttpClient& client, const std::vector<std::string>& sources,
                                            base::MemoryShare& share) {
    // A share left over from the caller is given up first, so that it does not take up budget
    // while this call asks for room.
    share = base::MemoryShare();
    const net::CancelStop stop(net::process_stop_token());
    return base::build_holding_together(
        "Midjourney reference images", stop.token(), base::memory_wait_deadline(),
        [&]() -> base::Result<codec::Json> {
            // The room is gathered in a local share and handed out only on success; when a source
            // fails, the room taken so far is released on the way out. The file lives for one turn
            // of the loop, so the raw bytes of just one source stand beside the finished URLs.
            base::MemoryShare held;
            codec::Json data_urls = codec::Json::array();
            for (const std::string& source : sources) {
                ASSIGN_OR_RETURN(MidjourneyUploadFile file, read_midjourney_image_source(source, client));
                // The data URL in the tree and its copy in the body's text,
                // taken beside the bytes before it is made.
                const std::uint64_t room = 2 * image_data_url_size(file.mime_type, file.bytes.size());
                // A data URL is never empty, so nothing held means this is the first source. It
                // may wait for room, while later ones only try to grow: waiting with memory in
                // hand could block other holders that wait in the same way.
                if (held.bytes() == 0) {
                    ASSIGN_OR_RETURN(held, reserve_image_source_memory(room));
                } else if (!held.try_grow_to(held.bytes() + room)) {
                    return base::fail("a Midjourney reference image's data URL of " + std::to_string(room) +
                                      " bytes found no room in the memory budget beside what is held");
                }
                data_urls.push_back(image_data_url(file.mime_type, file.bytes));
            }
            share = std::move(held);
            return data_urls;
        },
        [](std::string error) { return error; });
}

// One source that cannot be read fails the whole upload before anything is posted, since the array
// is built in full first.
base::Result<std::vector<std::string>> upload_midjourney_images(const net::HttpClient& client,
                                                                const std::string& upload_url,
                                                                const std::string& api_key,
                                                                const std::vector<std::string>& sources,
                                                                std::string_view label) {
    if (sources.empty()) return std::vector<std::string>{};
    // Held until the body has been sent.
    base::MemoryShare counted;
    ASSIGN_OR_RETURN(codec::Json data_urls, counted_data_urls(client, sources, counted));
    const codec::Json body{{"base64Array", std::move(data_urls)}};
    ASSIGN_OR_RETURN(MidjourneyReply reply, post_midjourney_json(client, upload_url, api_key, body, label));
    // A success status without a single URL is still an error, and the answer's JSON goes into the
    // message. For other statuses the service's own message is preferred, with the status and raw
    // JSON as the fallback.
    if (reply.status >= 200 && reply.status <= 299) {
        std::vector<std::string> urls = extract_uploaded_image_urls(reply.body);
        if (urls.empty())
            return base::fail(std::string(label) +
                              " succeeded but no image urls were returned: " + codec::write_json(reply.body));
        return urls;
    }
    if (auto message = extract_midjourney_error_message(reply.body)) return base::fail(std::move(*message));
    return base::fail(std::string(label) + " failed with status " + status_text(reply.status) + ": " +
                      codec::write_json(reply.body));
}

}  // namespace quorvane::midjourney
