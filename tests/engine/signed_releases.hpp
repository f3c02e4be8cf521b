// Two releases signed by the publisher's tool with the test publisher key (the key of
// tests/e2e/signed, whose private half was not kept), so the Windows build checks what OpenSSL
// signed. Release 1 holds game.exe "one", release 2 game.exe "two".
#pragma once

#include <string_view>

namespace mk::test {

constexpr std::string_view kTestPublisherKey =
    "04f8cbb7b6e28e8a5114d528611f26a08462cc7e560242f1a47cb6971003ed912d1951c6e89924e0f155b01f39"
    "28d42a8f03c9390b73000f98645b22a1d9f02aab";

constexpr std::string_view kRelease1Manifest =
    "{\n"
    "  \"version\": \"1.0\",\n"
    "  \"exe\": \"game.exe\",\n"
    "  \"files\": [\n"
    "    {\n"
    "      \"path\": \"game.exe\",\n"
    "      \"size\": 3,\n"
    "      \"sha256\": \"7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed\"\n"
    "    }\n"
    "  ]\n"
    "}";
constexpr std::string_view kRelease1Signature =
    "{\n"
    "  \"sequence\": 1,\n"
    "  \"signature\": "
    "\"XwfQufWMrF3p+F7AOwpN0a4tL73sxrkeJ2IBFiCa5J1RGTT3icDb79TNKk5ABJM47UmbJrxP/ysZd2enpCnQZQ==\"\n"
    "}\n";
constexpr std::string_view kRelease2Manifest =
    "{\n"
    "  \"version\": \"2.0\",\n"
    "  \"exe\": \"game.exe\",\n"
    "  \"history\": [\n"
    "    {\n"
    "      \"version\": \"1.0\"\n"
    "    }\n"
    "  ],\n"
    "  \"files\": [\n"
    "    {\n"
    "      \"path\": \"game.exe\",\n"
    "      \"size\": 3,\n"
    "      \"sha256\": \"3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3\"\n"
    "    }\n"
    "  ]\n"
    "}";
constexpr std::string_view kRelease2Signature =
    "{\n"
    "  \"sequence\": 2,\n"
    "  \"signature\": "
    "\"NXMevaLIv3fsi9reU1uLcDqv63KH3fsHxyK6LkHWbscToeZt3T3jGXTpEOORBm/4Nqtz6ZIzEKVxHE1ONT/6pQ==\"\n"
    "}\n";

}  // namespace mk::test
