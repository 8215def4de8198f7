// The site build's content codings: which ones a request's Accept-Encoding
// takes, in the order the answer should try them. Pure: any thread.
#ifndef HTTP_ENCODING_H
#define HTTP_ENCODING_H

enum class content_coding { identity, gzip, br };

// The coding's token in Content-Encoding, and the suffix of a precompressed
// sibling's name and of the variant's entity tag.
const char* coding_token(content_coding coding);
const char* coding_file_suffix(content_coding coding);
const char* coding_tag_suffix(content_coding coding);

// The codings other than identity that a client takes, best first: by its
// q-values, brotli before gzip when they are equal. A coding is taken when
// its own q, or else that of "*", is above zero, and not below the q the
// client gave identity itself (when it named identity): "gzip;q=0.5,
// identity" asks for the bytes as they are. Tokens are compared without
// regard to case; "x-gzip" is gzip; a q that does not parse refuses the
// element it belongs to. A null or empty header takes none.
struct accepted_codings {
    content_coding best[2];
    int count;
};
accepted_codings parse_accept_encoding(const char* header);

#endif  // HTTP_ENCODING_H
