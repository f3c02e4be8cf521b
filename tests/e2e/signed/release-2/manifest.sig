{
  "sequence": 2,
  "signature": "NXMevaLIv3fsi9reU1uLcDqv63KH3fsHxyK6LkHWbscToeZt3T3jGXTpEOORBm/4Nqtz6ZIzEKVxHE1ONT/6pQ=="
}
