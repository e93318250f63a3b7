/*
 * Submits a new Midjourney imagine task, after bringing its reference images to where the service
 * can read them. Reference images are uploaded as one batch; if that fails they travel as data
 * URLs in the request body. Style references are uploaded one by one, with a multipart upload as
 * second choice, and have no inline form, so a style reference that fails both ways ends the
 * command. The resulting URLs are composed into the final prompt, the request is posted, and the
 * answer is judged by status, task id and code. Uploads come before the submission, so their
 * failures cannot leave a paid task behind.
 */
#include "base/text.hpp"
#include "codec/value.hpp"
#include "midjourney/commands.hpp"
#include "midjourney/curl.hpp"
#include "midjourney/json_readers.hpp"
#include "midjourney/prompt.hpp"
#include "midjourney/references.hpp"
#include "midjourney/transport.hpp"
#include "net/paid_create.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::midjourney {

namespace {

constexpr std::string_view kImagineWhat = "Midjourney imagine task";

// One style reference sent as a multipart file to each file-upload URL in
// turn until one answers a URL; the last failure is reported.
base::Result<std::string> upload_style_reference_file(const net::HttpClient& client,
                                                      const MidjourneyEndpoints& endpoints, const std::string& key,
                                                      const MidjourneyUploadFile& file, std::size_t position) {
    // Position 2 with extension "png" gives "mj-style-ref-2.png"; the extension carries no dot of
    // its own.
    const std::string file_name = "mj-style-ref-" + std::to_string(position) + "." + file.extension;
    // Checked before the loop because a bad type would fail in the same way for each URL.
    if (auto mime = parse_mime_type(file.mime_type); !mime)
        return base::fail("failed to set upload mime type: " + mime.error());
    std::optional<std::string> last_error;
    for (const std::string& url : endpoints.file_upload_urls) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.header("Authorization", "Bearer " + key);
        // The form is built anew for each URL. It borrows the file's bytes instead of copying
        // them, so the file must stay alive and unchanged until the request is done.
        net::StreamedForm form;
        form.parts.push_back(
            {{"file", std::string(), file_name, file.mime_type}, net::borrowed_bytes_source(file.bytes)});
        request.body = std::move(form);
        MidjourneyReply reply;
        if (auto response = client.open(request, net::process_stop_token())) {
            ASSIGN_OR_RETURN(reply, read_midjourney_json_response(*response, net::process_stop_token()));
        } else {
            const std::string send_error = response.error().message;
            // Sound behaviour: curl stands in only when nothing reached the service.
            if (!made_no_connection(response.error())) {
                last_error = "failed to upload Midjourney style reference via " + url + ": " + send_error;
                continue;
            }
            auto fallback = upload_midjourney_file_via_curl(url, key, file);
            if (!fallback) {
                last_error = "failed to upload Midjourney style reference via " + url + ": " + send_error +
                             " | curl fallback: " + fallback.error();
                continue;
            }
            reply = std::move(*fallback);
            // A number outside 100 to 999 is not a usable HTTP status. A 0, for example, becomes
            // 500, fails the 2xx test below and moves on to the next URL.
            if (reply.status < 100 || reply.status > 999) reply.status = 500;
        }
        if (reply.status < 200 || reply.status > 299) {
            last_error = extract_midjourney_error_message(reply.body)
                             .value_or("style reference upload failed via " + url + " with status " +
                                       status_text(reply.status) + ": " + codec::write_json(reply.body));
            continue;
        }
        // A 2xx alone is not enough: without a URL in one of these places the upload is of no use
        // to the prompt, so the next address is tried.
        if (auto found = first_text_at_pointers(reply.body, {"/url", "/data/url", "/result/url"})) return *found;
        last_error = "style reference upload via " + url + " did not return url: " + codec::write_json(reply.body);
    }
    // Each path that goes on to the next URL sets last_error, so the fallback text appears only
    // when the provider lists no upload URLs.
    return base::fail(last_error.value_or("style reference upload failed for provider " + endpoints.provider_id));
}

}  // namespace

base::Result<MidjourneyImagineResult> submit_midjourney_imagine(const SubmitMidjourneyImaginePayload& payload) {
    ASSIGN_OR_RETURN(MidjourneyEndpoints endpoints, midjourney_provider_endpoints(payload.provider_id));
    const std::string key = base::trimmed_copy(payload.api_key);
    if (key.empty()) return base::fail("MJ API key is required");
    const std::string prompt = base::trimmed_copy(payload.prompt);
    if (prompt.empty()) return base::fail("prompt is required");
    // Checked before the uploads, so a reserved option fails the command before images are sent.
    if (payload.advanced_params) RETURN_IF_ERROR(ensure_no_reserved_midjourney_options(*payload.advanced_params));
    ASSIGN_OR_RETURN(net::HttpClient client, build_midjourney_http_client());

    std::vector<std::string> references;
    // Blank sources are dropped, the others are kept untrimmed. If the list ends up empty, the
    // upload is skipped and base64Array is sent as an empty array.
    for (const std::string& source : payload.reference_images)
        if (!base::is_blank(source)) references.push_back(source);
    std::vector<std::string> reference_urls;
    codec::Json base64_array = codec::Json::array();
    // Doubles as the switch for the inline route: when set, the references go into base64Array and
    // reference_urls stays empty, so an image is not sent both ways.
    std::optional<std::string> reference_upload_error;
    if (!references.empty()) {
        auto uploaded = upload_midjourney_images(client, endpoints.discord_upload_url, key, references,
                                                 "upload Midjourney reference images");
        if (uploaded) {
            reference_urls = std::move(*uploaded);
        } else {
            // The references then travel inside the imagine request itself.
            reference_upload_error = uploaded.error();
        }
    }

    std::vector<std::string> style_urls;
    std::size_t position = 0;
    for (const std::string& source : payload.style_reference_images) {
        if (base::is_blank(source)) continue;
        // Counts the non-blank sources from 1: for a blank, "a" and "b", the file made of "b" gets
        // number 2.
        ++position;
        auto first = upload_midjourney_images(client, endpoints.discord_upload_url, key, {source},
                                              "upload Midjourney style reference");
        // A successful upload that returns no URL is treated like a failed one and falls through
        // to the multipart route.
        if (first && !first->empty()) {
            style_urls.push_back(first->front());
            continue;
        }
        // The file lives for one pass of the loop, so its bytes and its memory share are released
        // before the next source is read.
        ASSIGN_OR_RETURN(MidjourneyUploadFile file, read_midjourney_image_source(source, client));
        ASSIGN_OR_RETURN(std::string url, upload_style_reference_file(client, endpoints, key, file, position));
        style_urls.push_back(std::move(url));
    }

    // Read only now, after the style references' uploads: their reads may
    // wait for room, which nothing held may do. Counted until sent.
    base::MemoryShare counted;
    if (reference_upload_error) {
        ASSIGN_OR_RETURN(base64_array, counted_data_urls(client, references, counted));
    }

    // Composed after the uploads because it contains the URLs they returned. An absent raw_mode
    // counts as false.
    const std::string final_prompt = compose_midjourney_prompt(
        {prompt, reference_urls, payload.aspect_ratio, payload.raw_mode.value_or(false), payload.version_preset,
         style_urls, payload.personalization_codes, payload.advanced_params});
    const codec::Json body{{"base64Array", std::move(base64_array)}, {"prompt", final_prompt}};
    auto submitted = submit_midjourney_json(client, endpoints.imagine_url, key, body, "submit Midjourney imagine task",
                                            kImagineWhat);
    if (!submitted) {
        // By now the inline route has failed as well, so both errors are shown; the upload error
        // explains why the images were in the body at all.
        if (reference_upload_error)
            return base::fail(submitted.error() + " | reference upload fallback failed: " + *reference_upload_error);
        return base::fail(submitted.error());
    }
    const MidjourneyReply& reply = *submitted;
    // Only a 4xx, or a 2xx whose code refuses, says nothing was taken; a 5xx
    // or a 2xx naming no task may stand for one the user pays for.
    if (reply.status < 200 || reply.status > 299) {
        std::string text =
            extract_midjourney_error_message(reply.body)
                .value_or("Midjourney imagine request via " + endpoints.provider_id + " failed with status " +
                          status_text(reply.status) + ": " + codec::write_json(reply.body));
        if (!net::status_may_hide_task(reply.status)) return base::fail(std::move(text));
        return base::fail(midjourney_create_may_have_been_taken(kImagineWhat, text, key));
    }
    // "/result" may hold the id itself or an object around it. For {"result": {"id": "7"}} the
    // first pointer finds an object, which has no scalar text, and "/result/id" then gives "7".
    auto task_id = first_text_at_pointers(reply.body, {"/result", "/result/id", "/id", "/data/id"});
    if (!task_id) {
        std::string text = "Midjourney imagine response missing task id: " + codec::write_json(reply.body);
        // Looked at only when no task id was found; an answer that names a task counts as accepted
        // whatever its code says.
        if (midjourney_code_refuses(reply.body))
            return base::fail(extract_midjourney_error_message(reply.body).value_or(std::move(text)));
        return base::fail(midjourney_create_may_have_been_taken(kImagineWhat, text, key));
    }
    // Returns the trimmed prompt next to the composed one, so the caller can tell the user's words
    // from the added URLs and options.
    return MidjourneyImagineResult{
        std::move(*task_id), prompt, final_prompt,
        first_text_at_pointers(reply.body, {"/description", "/state", "/result/state", "/data/state"})};
}

}  // namespace quorvane::midjourney
