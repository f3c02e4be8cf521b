{
  "sequence": 1,
  "signature": "XwfQufWMrF3p+F7AOwpN0a4tL73sxrkeJ2IBFiCa5J1RGTT3icDb79TNKk5ABJM47UmbJrxP/ysZd2enpCnQZQ=="
}
