SELECT id, tipo, descripcion, calorias, proteina, carbohidratos, grasas, agua,
       estadoEmocional AS estado_emocional,
       hambreNivel AS hambre,
       saciedadNivel AS saciedad,
       fecha AS fecha_ms,
       strftime('%Y-%m-%d %H:%M', fecha / 1000.0, 'unixepoch', 'localtime') AS fecha
FROM nutrition
WHERE fecha >= COALESCE(:desde_ms, 0)
ORDER BY fecha_ms DESC, id DESC
LIMIT COALESCE(:limite, 100);
