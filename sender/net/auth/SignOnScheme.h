#pragma once

// The sign-on schemes, weakest first: a 407 is answered with the strongest we can.
enum class SignOnScheme { None, Basic, Digest, Ntlm, Negotiate };
