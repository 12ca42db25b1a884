SELECT id, clave, valor, json_type(valor) AS tipo, actualizada AS actualizada_ms
FROM nota
WHERE valor LIKE '%' || :texto || '%'
ORDER BY actualizada DESC, id DESC
LIMIT 50;
